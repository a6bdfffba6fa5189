// Loads arbitrary bytes as a queue database. The input is split at its first
// NUL byte: the bytes before it become Jobs.dat, those after it Steps.dat
// (an empty Steps.dat when there is no NUL). Every load must end in loaded
// tables or a reported failure, never in a crash, hang or leak.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/settings_store.h"
#include "store/message_service.h"
#include "store/queue_database.h"
#include "store/queue_tables.h"
#include "store/settings.h"

namespace {

// Answers every box with its default and keeps nothing.
class SilentMessages final : public vx::MessageService {
 public:
  vx::MessageAnswer Show(std::string_view, vx::MessageButtons, vx::MessageIcon,
                         vx::MessageAnswer default_answer) override {
    return default_answer;
  }
};

// A data folder with its server log, a settings root, and the tables with
// their columns; made once, as a load empties the tables first.
struct Harness {
  Harness()
      : root(MakeFolder()),
        settings(vx::HiveDirsUnder(root + "/registry")),
        log(clock, root + "/") {
    (void)vx::QueueFs::Open(root, &fs);
    tables.DefineColumns();
  }
  ~Harness() { std::filesystem::remove_all(root); }
  static std::string MakeFolder() {
    char pattern[] = "/tmp/vx-queue-fuzz-XXXXXX";
    return ::mkdtemp(pattern);
  }
  std::string root;
  vx::SettingsStore settings;
  vx::QueueFs fs;  // opened on root, which is the data folder itself
  vx::QueueTables tables{vx::ServerSettings(settings)};
  SilentMessages messages;
  const vx::SystemClock clock;
  vx::ServerLogWriter log;
  vx::SystemRandom random;
};

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  WriteFile(harness.root + "/Jobs.dat", input.substr(0, split));
  WriteFile(harness.root + "/Steps.dat",
            split == std::string_view::npos ? std::string_view() : input.substr(split + 1));
  vx::QueueDatabase db(harness.tables, harness.messages, harness.fs, "", harness.log, harness.clock,
                       harness.random);
  db.LoadQueueDatabase();
  // Failures are logged; keep the log from growing over the run.
  ::unlink((harness.root + "/SrvLog.txt").c_str());
  return 0;
}
