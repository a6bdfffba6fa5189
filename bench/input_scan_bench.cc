// The input scan taking task files of three steps each from $InQ of a real
// queue made by the queue folder check: the listing, the reservation of the
// task numbers, the submission (folders with their access lists, report,
// Info.vxi, the copy of the task file, the submit-user file), the rename to
// the dot-name, the one sync pass over everything written, and the delete.
//
// The queue database save each scan ends with is a no-op that reports
// success (the save is the task store's benchmark, BM_SaveQueue); the taken
// files are therefore deleted within the scan, as after a real save.
//
// Needs root and the test account (VX_BENCH_ACCOUNT, else vxtest; made by
// scripts/setup-test-env.sh): the files belong to root, which may hand in
// tasks for any account, and name it as the account the task runs under.
// 20 files share each task name, so that the scan makes task-name folders
// and its pruning looks through up to 20 run folders per name (all still
// queued, so none is deleted).
//
// BM_InputScanTick: 10,000 files; a scan takes every finished file up to
// kMaxTaskFilesPerScan, so one iteration is one scan and the run is as
// many scans as the 10,000 files need.
// BM_InputScanBurst: one scan of 600 files against the raw cost of the same
// folders and files, measured in the same iteration: plain mkdir, open,
// write and close, then one pass of fsyncs (files, then folders).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/submission_fixture.h"
#include "engine/input_scan.h"
#include "engine/task_reports.h"
#include "engine/task_submission.h"

namespace {

namespace fs = std::filesystem;
using vx::bench::kAccount;
using vx::bench::kDomain;

constexpr int kFiles = 10000;
constexpr int kFilesPerName = 20;
constexpr int kScans =
    (kFiles + vx::engine::kMaxTaskFilesPerScan - 1) / vx::engine::kMaxTaskFilesPerScan;
constexpr int kBurstFiles = 600;

std::string Tag(const std::string& tag, const std::string& value) {
  return "\t<" + tag + ">" + value + "</" + tag + ">";
}

std::vector<std::string> StepLines(int n, const std::string& command) {
  return {"<STEP>",
          Tag("STEPNAME", "Step " + std::to_string(n)),
          Tag("COMMAND", command),
          Tag("FILERC", ""),
          Tag("WORKINGDIRECTORY", "/home/vxtest/work"),
          Tag("ENVIRONMENT", "STAGE=" + std::to_string(n)),
          Tag("BUFFWIDTH", "80"),
          Tag("BUFFHEIGHT", "300"),
          Tag("MINRC", "1"),
          Tag("MAXRC", "4"),
          Tag("EXECUTE", "1"),
          "</STEP>"};
}

// A plain task file of three steps, due tomorrow, for the task named name.
std::string TaskFileText(const std::string& name) {
  std::vector<std::string> lines = {"Velmora File Version 1.0",
                                    "<VELMORA>",
                                    "<GENERAL>",
                                    Tag("TASKNAME", name),
                                    Tag("USER", kAccount),
                                    Tag("PASSWORD", std::string(80, 'A')),
                                    Tag("DOMAIN", kDomain),
                                    Tag("SERVER", "host1"),
                                    Tag("SERVERPATH", ""),
                                    Tag("DEPENDENT", ""),
                                    Tag("TASKREPORTFILE", name),
                                    Tag("MAXRC", "8"),
                                    Tag("QUEUEPRIORITY", "3"),
                                    Tag("CPUPRIORITY", "22"),
                                    Tag("SCHEDULEDTIME", "2030-03-06 02:00:00"),
                                    Tag("TASKREPEAT", "0000" + std::string(38, ' ') + "0000ED"),
                                    Tag("MAXTIME", "3600"),
                                    Tag("TASKCLASS", "A"),
                                    Tag("SUBUSER", kAccount),
                                    Tag("SUBDOMAIN", kDomain),
                                    Tag("SUBSERVER", "host1"),
                                    Tag("SUBDATA", ""),
                                    Tag("REPEATCANCEL", "0"),
                                    Tag("FONTNAME", ""),
                                    Tag("FONTSIZE", ""),
                                    Tag("FONTCOLOR", ""),
                                    Tag("FONTCHARSET", ""),
                                    Tag("FONTBOLD", ""),
                                    Tag("FONTITALIC", ""),
                                    Tag("RESERVED1", ""),
                                    Tag("RESERVED2", ""),
                                    Tag("NUMBERSTEPS", "3"),
                                    Tag("NUMBERTASKFILES", "0"),
                                    Tag("NUMBERENVIRON", "0"),
                                    "</GENERAL>"};
  const char* const commands[] = {"/usr/bin/rsync -a /srv/in/ /home/vxtest/work/",
                                  "/home/vxtest/bin/crunch --all", "/bin/sh -c 'gzip -9 out/*'"};
  for (int n = 1; n <= 3; ++n) {
    for (std::string& line : StepLines(n, commands[n - 1])) lines.push_back(std::move(line));
  }
  lines.emplace_back("</VELMORA>");
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Counts the saves; the queue database itself is not the cost measured.
struct CountedSave final : vx::engine::QueueSave {
  bool SaveQueueDatabase() override {
    ++count;
    return true;
  }
  int count = 0;
};

// A submission queue in a throwaway folder and the input scan over it.
class ScanQueue {
 public:
  explicit ScanQueue(std::chrono::seconds quiet)
      : base_("vx-input-scan-bench"),
        queue_(base_.path()),
        scan_(vx::engine::InputScanContext{.submission = queue_.context(),
                                           .save = &saves_,
                                           .log = queue_.context().log,
                                           .requests = nullptr,
                                           .quiet = quiet,
                                           .pending = {},
                                           .kept = {},
                                           .lookups = queue_.lookups()}) {}

  // Drops count task files, 20 to a task name.
  void DropTaskFiles(int count) const {
    const std::string input = queue_.InputFolder() + "/";
    for (int n = 1; n <= count; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "in%06d.vxf", n);
      std::ofstream(input + name, std::ios::binary)
          << TaskFileText("Job" + std::to_string(n % std::max(count / kFilesPerName, 1)));
    }
  }
  // Task files and dot-names left in $InQ.
  int InputEntries() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(queue_.InputFolder())) {
      if (entry.path().extension() == ".vxf") ++count;
    }
    return count;
  }
  int Tasks() const { return queue_.tables().TaskTable().RowCount(); }
  int Saves() const { return saves_.count; }
  std::string Failures() const { return queue_.Failures(); }
  // Why the scans did not take every one of files exactly once with saves
  // saves ("" when they did).
  std::string Miscount(int files, int saves) const {
    if (Tasks() == files && InputEntries() == 0 && Saves() == saves) return "";
    return "the scans did not take every file exactly once: " + std::to_string(Tasks()) +
           " tasks, " + std::to_string(InputEntries()) + " files left, " + std::to_string(Saves()) +
           " saves";
  }
  const std::string& root() const { return queue_.root(); }
  vx::engine::InputScanContext& scan() { return scan_; }

 private:
  vx::bench::TempFolder base_;
  vx::bench::SubmissionQueue queue_;
  CountedSave saves_;
  vx::engine::InputScanContext scan_;
};

void BM_InputScanTick(benchmark::State& state) {
  if (const std::string why = vx::bench::SubmissionUnavailable(); !why.empty()) {
    return state.SkipWithError(why.c_str());
  }
  auto queue = std::make_unique<ScanQueue>(vx::engine::kInputQuietPeriod);
  queue->DropTaskFiles(kFiles);
  // The quiet period that keeps the scan off files still being written
  // (their change time cannot be set back) is waited out.
  std::this_thread::sleep_for(vx::engine::kInputQuietPeriod + std::chrono::seconds(1));
  for (auto _ : state) {
    if (vx::engine::InputScanTick(queue->scan()) != vx::engine::TickOutcome::kRan) {
      return state.SkipWithError(("the scan failed: " + queue->Failures()).c_str());
    }
  }
  if (std::string failures = queue->Failures(); !failures.empty()) {
    return state.SkipWithError(failures.c_str());
  }
  if (std::string miscount = queue->Miscount(kFiles, kScans); !miscount.empty()) {
    return state.SkipWithError(miscount.c_str());
  }
  state.SetItemsProcessed(kFiles);
  state.counters["per_file"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["files_per_scan"] = static_cast<double>(kFiles) / kScans;
}
BENCHMARK(BM_InputScanTick)->Iterations(kScans)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- The same folders and files with plain system calls --------------------

// What a scan left below the queue root, to be made again plainly: the
// folders (parents first) and the files with their bytes, by path.
struct ScanOutput {
  std::vector<std::string> folders;
  std::map<std::string, std::string> files;
};

ScanOutput OutputOf(const std::string& root) {
  ScanOutput output;
  const fs::path top = fs::path(root) / kDomain;
  output.folders.push_back(kDomain);
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string rel = entry.path().lexically_relative(root).string();
    if (entry.is_directory()) {
      output.folders.push_back(rel);
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      output.files[rel] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
  }
  std::sort(output.folders.begin(), output.folders.end());
  return output;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads the input files of the raw run, as the scan reads its own.
void ReadInputs(const std::string& input) {
  for (const auto& entry : fs::directory_iterator(input)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    Check(fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0 && ::close(fd) == 0);
  }
}

// Makes output's folders and files below root with mkdir, open, write and
// close, then syncs every file (but Info.vxi, which the server never syncs)
// and then every folder, each once.
void MakePlainly(const std::string& root, const ScanOutput& output) {
  for (const std::string& folder : output.folders) {
    Check(::mkdir((root + "/" + folder).c_str(), 0770) == 0);
  }
  std::vector<std::string> synced;
  for (const auto& [rel, bytes] : output.files) {
    const std::string path = root + "/" + rel;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    Check(fd >= 0 &&
          ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
          ::close(fd) == 0);
    if (!rel.ends_with(vx::engine::kInfoFileName)) synced.push_back(path);
  }
  for (const std::string& path : synced) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0 && ::fsync(fd) == 0 && ::close(fd) == 0);
  }
  for (const std::string& folder : output.folders) {
    const int fd = ::open((root + "/" + folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(fd >= 0 && ::fsync(fd) == 0 && ::close(fd) == 0);
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(fd >= 0 && ::fsync(fd) == 0 && ::close(fd) == 0);
}

void BM_InputScanBurst(benchmark::State& state) {
  if (const std::string why = vx::bench::SubmissionUnavailable(); !why.empty()) {
    return state.SkipWithError(why.c_str());
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration scans{};
  Clock::duration raws{};
  for (auto _ : state) {
    // Files dropped before the timed scan are finished: no quiet period.
    auto queue = std::make_unique<ScanQueue>(std::chrono::seconds(0));
    queue->DropTaskFiles(kBurstFiles);
    const auto scan_start = Clock::now();
    const vx::engine::TickOutcome outcome = vx::engine::InputScanTick(queue->scan());
    const Clock::duration scan = Clock::now() - scan_start;
    if (outcome != vx::engine::TickOutcome::kRan) {
      return state.SkipWithError(("the scan failed: " + queue->Failures()).c_str());
    }
    if (std::string failures = queue->Failures() + queue->Miscount(kBurstFiles, 1);
        !failures.empty()) {
      return state.SkipWithError(failures.c_str());
    }
    const ScanOutput output = OutputOf(queue->root());
    queue.reset();

    vx::bench::TempFolder raw("vx-input-scan-raw");
    const std::string input = raw.path() + "/in";
    Check(::mkdir(input.c_str(), 0700) == 0);
    for (int n = 1; n <= kBurstFiles; ++n) {
      std::ofstream(input + "/in" + std::to_string(n) + ".vxf", std::ios::binary)
          << TaskFileText("Job" + std::to_string(n % (kBurstFiles / kFilesPerName)));
    }
    const auto raw_start = Clock::now();
    ReadInputs(input);
    MakePlainly(raw.path(), output);
    const Clock::duration plain = Clock::now() - raw_start;
    scans += scan;
    raws += plain;
    state.SetIterationTime(std::chrono::duration<double>(scan).count());
  }
  const double raw_ms = std::chrono::duration<double, std::milli>(raws).count();
  state.counters["raw_ms"] = raw_ms / static_cast<double>(state.iterations());
  state.counters["vs_raw"] = std::chrono::duration<double, std::milli>(scans).count() / raw_ms;
  state.counters["files_per_s"] = static_cast<double>(kBurstFiles) *
                                  static_cast<double>(state.iterations()) /
                                  std::chrono::duration<double>(scans).count();
}
BENCHMARK(BM_InputScanBurst)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
