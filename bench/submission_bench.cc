// Submitting task files through SubmitTaskFile with the real queue folders
// (access lists, Velmora.ctf per folder level), task reports and task number
// store, against making the same folders and files of the same sizes with
// plain mkdir, open, write, fsync and rename on full paths: the price of the
// checked, confined and durable submission per task.
//
// Needs root and the test account (VX_BENCH_ACCOUNT, else vxtest; made by
// scripts/setup-test-env.sh): the server sets rights for the task's
// account. Every task has its own name, so each one makes its task-name and
// run folder levels; the domain and account levels are made by the first
// task only.
//
// The default run submits 1000 files per benchmark (about 10 s together);
// the 10,000-file runs take over a minute and run only when the filter
// names them: --benchmark_filter='Submi.*/10000'.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/submission_fixture.h"
#include "engine/queue_folders.h"
#include "engine/task_reports.h"
#include "engine/task_submission.h"

namespace {

namespace fs = std::filesystem;
using vx::engine::SubmitResult;

using vx::bench::kAccount;
using vx::bench::kDomain;
using vx::bench::SubmissionQueue;
using vx::bench::TempFolder;
constexpr char kReportName[] = "Report";
const std::string kPassword(80, 'A');

std::string TaskName(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "T%06d", n);
  return name;
}

// A plain task file of one step for the task named name.
std::string TaskFileText(const std::string& name) {
  const std::vector<std::string> lines = {
      "Velmora File Version 1.0",
      "<VELMORA>",
      "<GENERAL>",
      "\t<TASKNAME>" + name + "</TASKNAME>",
      std::string("\t<USER>") + kAccount + "</USER>",
      "\t<PASSWORD>" + kPassword + "</PASSWORD>",
      std::string("\t<DOMAIN>") + kDomain + "</DOMAIN>",
      "\t<SERVER>host1</SERVER>",
      "\t<SERVERPATH></SERVERPATH>",
      "\t<DEPENDENT></DEPENDENT>",
      std::string("\t<TASKREPORTFILE>") + kReportName + "</TASKREPORTFILE>",
      "\t<MAXRC>8</MAXRC>",
      "\t<QUEUEPRIORITY>3</QUEUEPRIORITY>",
      "\t<CPUPRIORITY>22</CPUPRIORITY>",
      "\t<SCHEDULEDTIME>2024-03-05 08:00:00</SCHEDULEDTIME>",
      "\t<TASKREPEAT>0000" + std::string(38, ' ') + "0000ED</TASKREPEAT>",
      "\t<MAXTIME>3600</MAXTIME>",
      "\t<TASKCLASS>A</TASKCLASS>",
      std::string("\t<SUBUSER>") + kAccount + "</SUBUSER>",
      std::string("\t<SUBDOMAIN>") + kDomain + "</SUBDOMAIN>",
      "\t<SUBSERVER>host1</SUBSERVER>",
      "\t<SUBDATA></SUBDATA>",
      "\t<REPEATCANCEL>0</REPEATCANCEL>",
      "\t<FONTNAME></FONTNAME>",
      "\t<FONTSIZE></FONTSIZE>",
      "\t<FONTCOLOR></FONTCOLOR>",
      "\t<FONTCHARSET></FONTCHARSET>",
      "\t<FONTBOLD></FONTBOLD>",
      "\t<FONTITALIC></FONTITALIC>",
      "\t<RESERVED1></RESERVED1>",
      "\t<RESERVED2></RESERVED2>",
      "\t<NUMBERSTEPS>1</NUMBERSTEPS>",
      "\t<NUMBERTASKFILES>0</NUMBERTASKFILES>",
      "\t<NUMBERENVIRON>0</NUMBERENVIRON>",
      "</GENERAL>",
      "<STEP>",
      "\t<STEPNAME>Step 1</STEPNAME>",
      "\t<COMMAND>echo hello</COMMAND>",
      "\t<FILERC></FILERC>",
      "\t<WORKINGDIRECTORY></WORKINGDIRECTORY>",
      "\t<ENVIRONMENT></ENVIRONMENT>",
      "\t<BUFFWIDTH>80</BUFFWIDTH>",
      "\t<BUFFHEIGHT>300</BUFFHEIGHT>",
      "\t<MINRC>1</MINRC>",
      "\t<MAXRC>1</MAXRC>",
      "\t<EXECUTE>1</EXECUTE>",
      "</STEP>",
      "</VELMORA>"};
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string InputName(int n) { return TaskName(n) + ".vxf"; }

// Drops the input files 1..count into folder, outside the timed part.
void DropInputFiles(const std::string& folder, int count) {
  for (int n = 1; n <= count; ++n) {
    std::ofstream(folder + "/" + InputName(n), std::ios::binary) << TaskFileText(TaskName(n));
  }
}

std::string RunFolder(const vx::bench::SubmissionQueue& queue, int n) {
  return vx::engine::RunFolderPath(
      queue.root(), kDomain, kAccount, TaskName(n),
      std::string(6 - std::to_string(n).size(), '0') + std::to_string(n));
}

bool Submit(vx::bench::SubmissionQueue& queue, int n) {
  return vx::engine::SubmitTaskFile(queue.context(), InputName(n), std::chrono::seconds(0))
             .result == SubmitResult::kQueued;
}

constexpr int kDefaultTasks = 1000;

// Why a run of count files is left out of this run ("" when it runs).
std::string LeftOut(int count) {
  if (count <= kDefaultTasks ||
      benchmark::GetBenchmarkFilter().find(std::to_string(count)) != std::string::npos) {
    return "";
  }
  return "too long for the default run: name it with --benchmark_filter='Submi.*/" +
         std::to_string(count) + "'";
}

void ReportPerTask(benchmark::State& state, int count, std::chrono::steady_clock::duration spent) {
  state.SetItemsProcessed(static_cast<std::int64_t>(count) * state.iterations());
  state.counters["us_per_task"] =
      std::chrono::duration<double, std::micro>(spent).count() / count / state.iterations();
}

void BM_SubmitTaskFiles(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (std::string why = vx::bench::SubmissionUnavailable() + LeftOut(count); !why.empty()) {
    return state.SkipWithError(why.c_str());
  }
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    auto base = std::make_unique<TempFolder>("vx-submission-bench");
    auto queue = std::make_unique<SubmissionQueue>(base->path());
    DropInputFiles(queue->InputFolder(), count);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= count; ++n) {
      if (!Submit(*queue, n)) return state.SkipWithError(queue->Failures().c_str());
    }
    spent += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    if (std::string failures = queue->Failures(); !failures.empty()) {
      return state.SkipWithError(failures.c_str());
    }
    queue.reset();
    base.reset();
    state.ResumeTiming();
  }
  ReportPerTask(state, count, spent);
}
BENCHMARK(BM_SubmitTaskFiles)
    ->Arg(kDefaultTasks)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- The same folders and files with plain system calls --------------------

// The sizes of the files one real submission leaves, by name.
struct RunFolderSizes {
  std::map<std::string, std::size_t> run_folder;  // every file of the run folder
  std::size_t creation_file = 0;                  // Velmora.ctf
};

// Submits one task through the real path and measures what it left.
RunFolderSizes MeasureOneSubmission() {
  TempFolder base("vx-submission-bench");
  SubmissionQueue queue(base.path());
  DropInputFiles(queue.InputFolder(), 1);
  if (!Submit(queue, 1)) std::abort();
  RunFolderSizes sizes;
  for (const auto& entry : fs::directory_iterator(RunFolder(queue, 1))) {
    sizes.run_folder[entry.path().filename().string()] = entry.file_size();
  }
  sizes.creation_file = sizes.run_folder.at(std::string(vx::engine::kFolderCreationFileName));
  return sizes;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Temporary file, write, fsync, close, rename over the name, folder fsync:
// what the real path does for every file it creates or replaces.
void ReplaceFile(const std::string& folder, int folder_fd, const std::string& name,
                 const std::string& bytes) {
  const std::string temp = folder + "/.tmp-" + name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  Check(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
        ::fsync(fd) == 0 && ::close(fd) == 0 &&
        ::rename(temp.c_str(), (folder + "/" + name).c_str()) == 0 && ::fsync(folder_fd) == 0);
}

// mkdir, then its Velmora.ctf; returns the open folder.
int MakeFolder(const std::string& path, const std::string& creation_bytes) {
  Check(::mkdir(path.c_str(), 0770) == 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(fd >= 0);
  ReplaceFile(path, fd, std::string(vx::engine::kFolderCreationFileName), creation_bytes);
  return fd;
}

void BM_PlainSubmissionFiles(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (std::string why = vx::bench::SubmissionUnavailable() + LeftOut(count); !why.empty()) {
    return state.SkipWithError(why.c_str());
  }
  const RunFolderSizes sizes = MeasureOneSubmission();
  const std::string creation(sizes.creation_file, 'c');
  auto bytes_of = [&](std::string_view name) {
    return std::string(sizes.run_folder.at(std::string(name)), 'x');
  };
  const std::string report = bytes_of(std::string(kReportName) + ".txt");
  const std::string active = bytes_of(vx::engine::kActiveMarkerName);
  const std::string info = bytes_of(vx::engine::kInfoFileName);
  const std::string submit_user = bytes_of(vx::engine::kSubmitUserFileName);
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    auto base = std::make_unique<TempFolder>("vx-submission-bench");
    const std::string input = base->path() + "/in";
    const std::string account = base->path() + "/" + kDomain + "/" + kAccount;
    Check(::mkdir(input.c_str(), 0700) == 0);
    DropInputFiles(input, count);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    ::close(MakeFolder(base->path() + "/" + kDomain, creation));
    ::close(MakeFolder(account, creation));
    for (int n = 1; n <= count; ++n) {
      const int in = ::open((input + "/" + InputName(n)).c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      Check(in >= 0 && ::fstat(in, &st) == 0);
      std::string task_file(static_cast<std::size_t>(st.st_size), '\0');
      Check(::read(in, task_file.data(), task_file.size()) == st.st_size && ::close(in) == 0);
      const std::string task_folder = account + "/" + TaskName(n);
      ::close(MakeFolder(task_folder, creation));
      const std::string run =
          task_folder + "/" + std::string(6 - std::to_string(n).size(), '0') + std::to_string(n);
      const int run_fd = MakeFolder(run, creation);
      const int rep = ::open((run + "/" + kReportName + ".txt").c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
      Check(rep >= 0 &&
            ::write(rep, report.data(), report.size()) == static_cast<ssize_t>(report.size()) &&
            ::close(rep) == 0);
      ReplaceFile(run, run_fd, std::string(vx::engine::kActiveMarkerName), active);
      ReplaceFile(run, run_fd, std::string(vx::engine::kInfoFileName), info);
      ReplaceFile(run, run_fd, std::string(vx::engine::kOriginalTaskFileName), task_file);
      ReplaceFile(run, run_fd, std::string(vx::engine::kSubmitUserFileName), submit_user);
      ::close(run_fd);
    }
    spent += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    base.reset();
    state.ResumeTiming();
  }
  ReportPerTask(state, count, spent);
}
BENCHMARK(BM_PlainSubmissionFiles)
    ->Arg(kDefaultTasks)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
