#include "engine/folder_survey.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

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

// The order and its findings, shared by the workers and the thread that
// finishes the survey. Each look is taken once, by whoever comes next, and
// writes its own place in the findings, so the takers share nothing else.
struct Survey::Work {
  Work(const QueueFs& fs_in, SurveyOrder order_in)
      : fs(fs_in),
        order(std::move(order_in)),
        looks(order.run_folders.size() + order.folders.size()) {
    found.run_folders.resize(order.run_folders.size());
    found.folders.resize(order.folders.size());
  }

  // Takes looks until none is left.
  void Take() {
    for (std::size_t i = next++; i < looks; i = next++) {
      if (i < order.run_folders.size()) {
        found.run_folders[i] = LookIntoRunFolder(fs, order.run_folders[i]);
      } else {
        const std::size_t k = i - order.run_folders.size();
        found.folders[k] = ListFolderBelowRoot(fs, order.folders[k]);
      }
    }
  }

  const QueueFs& fs;
  const SurveyOrder order;
  const std::size_t looks;
  SurveyFindings found;
  std::atomic<std::size_t> next{0};
};

Survey::Survey(const QueueFs& fs, SurveyOrder order, int workers)
    : work_(std::make_unique<Work>(fs, std::move(order))) {
  const std::size_t threads = std::min<std::size_t>(std::max(workers, 0), work_->looks);
  Work* work = work_.get();
  for (std::size_t t = 0; t < threads; ++t) {
    try {
      workers_.emplace_back([work] { work->Take(); });
    } catch (const std::system_error&) {
      break;  // fewer threads take the same looks, Finish the rest
    }
  }
}

Survey::Survey() = default;

Survey::Survey(Survey&& other) noexcept = default;

Survey& Survey::operator=(Survey&& other) noexcept {
  if (this != &other) {
    Stop();
    work_ = std::move(other.work_);
    workers_ = std::move(other.workers_);
  }
  return *this;
}

Survey::~Survey() { Stop(); }

void Survey::Stop() {
  if (work_) work_->next = work_->looks;
  workers_.clear();  // joined: the looks under way end before the work goes
  work_.reset();
}

SurveyFindings Survey::Finish() {
  work_->Take();
  workers_.clear();  // joined, before the findings are handed out
  SurveyFindings found = std::move(work_->found);
  work_.reset();
  return found;
}

SurveyFindings SurveyFolders(const QueueFs& fs, const SurveyOrder& order, int workers) {
  // The calling thread is one of the workers.
  return Survey(fs, order, std::max(workers, 1) - 1).Finish();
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
