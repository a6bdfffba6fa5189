// Reading many folders below a queue root at once. A restart looks into
// every loaded task's run folder and the folders above it; each look is a
// few system calls that wait on the file system, so a batch of them is
// spread over worker threads, and the caller's thread takes its share once
// it asks for the findings instead of waiting. The workers only read: every
// decision and every write stays with the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/queue_fs.h"

namespace vx::engine {

// What a look into a run folder found.
struct RunFolderLook {
  bool listed = false;                   // the folder was opened and listed
  std::vector<FolderName> entries;       // its listing, sorted by name
  std::optional<std::string> info_file;  // Info.vxi's bytes, when it could be read
};

// The listing of the folder rel below the root; nothing when it cannot be
// opened or listed.
std::optional<std::vector<FolderName>> ListFolderBelowRoot(const QueueFs& fs, std::string_view rel);

// Opens and lists the run folder rel and reads its info file (a regular
// file of one link and at most kMaxInfoFileBytes).
RunFolderLook LookIntoRunFolder(const QueueFs& fs, std::string_view rel);

// An info file larger than this is not the server's: it is not read.
inline constexpr std::uint64_t kMaxInfoFileBytes = 1 << 20;

// The folders a batch looks at, below the root.
struct SurveyOrder {
  std::vector<std::string> run_folders;  // looked into (LookIntoRunFolder)
  std::vector<std::string> folders;      // listed (ListFolderBelowRoot)
};

// What a batch found, in the order of its SurveyOrder.
struct SurveyFindings {
  std::vector<RunFolderLook> run_folders;
  std::vector<std::optional<std::vector<FolderName>>> folders;
};

// Performs the order's looks on up to `workers` threads (on the calling
// thread alone for one) and waits for all of them. fs is only read.
SurveyFindings SurveyFolders(const QueueFs& fs, const SurveyOrder& order, int workers);

// A survey under way: worker threads of its own take its looks from its
// start, and the thread that asks for the findings takes the looks still
// left before it waits for those under way.
class Survey {
 public:
  // No survey.
  Survey();
  // Starts the order's looks on `workers` threads (none below 1: the looks
  // wait for Finish) and returns at once. fs is only read and must outlive
  // the survey.
  Survey(const QueueFs& fs, SurveyOrder order, int workers);
  Survey(Survey&& other) noexcept;
  // Drops the looks this survey had left and waits for those under way.
  Survey& operator=(Survey&& other) noexcept;
  // Drops the looks not taken and waits for those under way.
  ~Survey();

  // True while the findings can be asked for.
  bool Pending() const { return work_ != nullptr; }
  // Takes the looks left on this thread, waits for the workers and hands
  // over the findings; the survey is over.
  SurveyFindings Finish();

 private:
  struct Work;
  // Stops the workers: no look more is taken; waits for those under way.
  void Stop();

  std::unique_ptr<Work> work_;
  std::vector<std::jthread> workers_;
};

// The worker threads a survey uses on this machine.
int SurveyWorkers();

}  // namespace vx::engine
