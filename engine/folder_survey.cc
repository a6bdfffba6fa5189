#include "engine/folder_survey.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/task_reports.h"
#include "platform/owned_fd.h"

namespace vx::engine {
namespace {

// More threads than this only queue up on the file system's own locks.
constexpr int kMostWorkers = 8;

}  // namespace

std::optional<std::vector<FolderName>> ListFolderBelowRoot(const QueueFs& fs,
                                                           std::string_view rel) {
  OwnedFd fd;
  std::vector<FolderName> entries;
  if (!fs.OpenFolder(rel, &fd).ok() || !fs.ListAt(fd.get(), rel, &entries).ok()) {
    return std::nullopt;
  }
  return entries;
}

RunFolderLook LookIntoRunFolder(const QueueFs& fs, std::string_view rel) {
  RunFolderLook look;
  OwnedFd fd;
  if (!fs.OpenFolder(rel, &fd).ok() || !fs.ListAt(fd.get(), rel, &look.entries).ok()) {
    look.entries.clear();
    return look;
  }
  look.listed = true;
  std::string bytes;
  if (fs.ReadFileAt(fd.get(), rel, kInfoFileName, kMaxInfoFileBytes, &bytes).ok()) {
    look.info_file = std::move(bytes);
  }
  return look;
}

SurveyFindings SurveyFolders(const QueueFs& fs, const SurveyOrder& order, int workers) {
  SurveyFindings found;
  found.run_folders.resize(order.run_folders.size());
  found.folders.resize(order.folders.size());
  const std::size_t looks = order.run_folders.size() + order.folders.size();
  // Each worker takes the next look not taken; every look writes its own
  // place in the findings, so the workers share nothing else.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < looks; i = next++) {
      if (i < order.run_folders.size()) {
        found.run_folders[i] = LookIntoRunFolder(fs, order.run_folders[i]);
      } else {
        const std::size_t k = i - order.run_folders.size();
        found.folders[k] = ListFolderBelowRoot(fs, order.folders[k]);
      }
    }
  };
  const std::size_t threads = std::min<std::size_t>(std::max(workers, 1), looks);
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads take the same looks
      }
    }
    work();
  }  // joined here, before the findings are handed out
  return found;
}

std::future<SurveyFindings> StartSurvey(const QueueFs& fs, SurveyOrder order, int workers) {
  const auto shared = std::make_shared<const SurveyOrder>(std::move(order));
  try {
    return std::async(std::launch::async,
                      [&fs, shared, workers] { return SurveyFolders(fs, *shared, workers); });
  } catch (const std::system_error&) {
    std::promise<SurveyFindings> done;
    done.set_value(SurveyFolders(fs, *shared, workers));
    return done.get_future();
  }
}

int SurveyWorkers() {
  // The CPUs this process may run on (a unit's CPUAffinity, taskset), not
  // every CPU of the machine: more workers than those only take turns.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                        ? CPU_COUNT(&allowed)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMostWorkers);
}

}  // namespace vx::engine
