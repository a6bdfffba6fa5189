// Feeds arbitrary bytes to the task file parser as the whole text of a file,
// plain or enciphered, and checks what a successful parse promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/task_file_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > vx::kMaxTaskFileSize) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  const vx::ParsedTaskFile parsed = vx::ParseTaskFileText(std::move(text));
  const auto& failure = parsed.failure;
  const vx::TaskFileGeneral& general = parsed.contents.general;
  const std::vector<vx::TaskFileStep>& steps = parsed.contents.steps;
  const std::vector<vx::TaskFileCopy>& files = parsed.contents.files;
  const std::vector<vx::TaskFileEnviron>& environs = parsed.contents.environs;
  if (failure) {
    if (failure->stage < 6 || failure->stage > 9 || failure->reason.empty()) std::abort();
    return 0;
  }
  // A whole read holds exactly the counted blocks.
  const auto blocks = [](std::int32_t count) {
    return count > 0 ? static_cast<std::size_t>(count) : std::size_t{0};
  };
  if (general.step_count < 1 || steps.size() != blocks(general.step_count) ||
      files.size() != blocks(general.task_file_count) ||
      environs.size() != blocks(general.environ_count)) {
    std::abort();
  }
  return 0;
}
