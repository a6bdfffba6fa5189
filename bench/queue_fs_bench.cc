// Writing the four small files of a new run folder through QueueFs
// (temporary file, fsync, rename over the name, folder fsync, every path
// resolved beneath the root without links) against plain open, write, fsync,
// close and rename on full paths: the price of the confined, durable writes
// that a task submission makes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/queue_fs.h"

namespace {

// Names and sizes like those of a fresh run folder.
const std::vector<std::pair<std::string, std::string>>& RunFolderFiles() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"Info.vxi", std::string(240, 'i')},
      {"ACTIVE.ACT", "Active Task"},
      {"VxSubmitUser$.$$$", "SERVER/DOMAIN/user\r\n"},
      {"Task.txt", std::string(400, 'r')},
  };
  return files;
}

// A throw-away queue root, removed with everything in it at the end.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/vx-queuefs-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempRoot() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_QueueFsReplaceFourFiles(benchmark::State& state) {
  TempRoot root;
  vx::QueueFs qfs;
  if (!vx::QueueFs::Open(root.path(), &qfs).ok()) std::abort();
  int folder = 0;
  for (auto _ : state) {
    std::string rel = std::to_string(++folder);
    if (!qfs.MakeFolder(rel, 0755).ok()) std::abort();
    for (const auto& [name, bytes] : RunFolderFiles()) {
      if (!qfs.ReplaceFile(rel + "/" + name, bytes, 0644).ok()) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_QueueFsReplaceFourFiles)->Unit(benchmark::kMicrosecond);

void BM_PlainWriteFourFiles(benchmark::State& state) {
  TempRoot root;
  int folder = 0;
  for (auto _ : state) {
    std::string dir = root.path() + "/" + std::to_string(++folder);
    if (::mkdir(dir.c_str(), 0755) != 0) std::abort();
    for (const auto& [name, bytes] : RunFolderFiles()) {
      std::string temp = dir + "/." + name;
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
          ::fsync(fd) != 0 || ::close(fd) != 0 ||
          ::rename(temp.c_str(), (dir + "/" + name).c_str()) != 0) {
        std::abort();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_PlainWriteFourFiles)->Unit(benchmark::kMicrosecond);

}  // namespace
