// Save and load of a queue of 100,000 tasks with 3 steps each, against the
// floor for the save: writing the same bytes (both database files and the
// backup pair) with plain write() and fsync(); and the part of each that the
// record of the saved pair costs: its checksums, which must stay a small
// share of both. Beside the times, the memory the loaded queue holds.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/database_files.h"
#include "store/database_record.h"
#include "store/message_service.h"
#include "store/queue_database.h"
#include "tests/support/sample_queue.h"

namespace {

constexpr int kTasks = 100000;
constexpr int kStepsPerTask = 3;
constexpr std::string_view kDataRel = vx::testing::TempQueueFolder::kDataRel;

// The queue, built once for all benchmarks, in a temporary data folder.
struct BigQueue {
  BigQueue()
      : log(clock, folder.data()),
        messages(log),
        db(tables, messages, folder.fs(), std::string(kDataRel), log, clock, random) {
    tables.DefineColumns();
    for (int n = 1; n <= kTasks; ++n) {
      vx::testing::AddSampleTask(tables, n, "Task" + std::to_string(n), kStepsPerTask);
    }
  }
  vx::testing::TempQueueFolder folder;
  vx::QueueTables tables{folder.server_settings()};
  const vx::SystemClock clock;
  vx::ServerLogWriter log;
  vx::SystemRandom random;
  vx::HeadlessMessageService messages;
  vx::QueueDatabase db;
};

BigQueue& Queue() {
  static BigQueue queue;
  return queue;
}

// The bytes of the saved pair.
struct SavedPair {
  std::string jobs;
  std::string steps;
};

SavedPair SavedPairOf(BigQueue& queue) {
  if (!queue.db.SaveQueueDatabase()) return {};
  return {vx::testing::ReadFileBytes(queue.folder.Path("Jobs.dat")),
          vx::testing::ReadFileBytes(queue.folder.Path("Steps.dat"))};
}

// The bytes a save writes: the database pair, and the same again as a backup.
std::int64_t SavedBytes(const BigQueue& queue) {
  std::int64_t bytes = 0;
  for (const char* name : {"Jobs.dat", "Steps.dat"}) {
    bytes += static_cast<std::int64_t>(vx::testing::ReadFileBytes(queue.folder.Path(name)).size());
  }
  return 2 * bytes;
}

void BM_SaveQueue(benchmark::State& state) {
  BigQueue& queue = Queue();
  for (auto _ : state) {
    if (!queue.db.SaveQueueDatabase()) state.SkipWithError("save failed");
  }
  const std::int64_t bytes = SavedBytes(queue);
  state.counters["bytes_written"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SaveQueue)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same bytes as a save writes, each file opened, written at once,
// synced and closed, without temporary files, renames or the building of
// the text.
void BM_RawWriteOfTheSavedBytes(benchmark::State& state) {
  BigQueue& queue = Queue();
  if (!queue.db.SaveQueueDatabase()) state.SkipWithError("save failed");
  std::vector<std::string> contents;
  for (const char* name : {"Jobs.dat", "Steps.dat", "Jobs.dat", "Steps.dat"}) {
    contents.push_back(vx::testing::ReadFileBytes(queue.folder.Path(name)));
  }
  const std::string raw = queue.folder.Path("raw");
  std::int64_t bytes = 0;
  for (const std::string& content : contents) bytes += static_cast<std::int64_t>(content.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string path = raw + std::to_string(i);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
      std::size_t done = 0;
      while (done < contents[i].size()) {
        const ssize_t put = ::write(fd, contents[i].data() + done, contents[i].size() - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
      }
      if (fd < 0 || done != contents[i].size() || ::fsync(fd) != 0) {
        state.SkipWithError("raw write failed");
      }
      ::close(fd);
    }
  }
  state.counters["bytes_written"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_RawWriteOfTheSavedBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

// The resident size of this process in bytes, from /proc/self/status; 0
// when it cannot be read. Freed memory is handed back first, so that the
// figure counts what is in use rather than what the allocator keeps.
std::int64_t ResidentBytes() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    if (field == "VmRSS:") {
      std::int64_t kilobytes = 0;
      status >> kilobytes;
      return kilobytes * 1024;
    }
  }
  return 0;
}

// The start-up load: into tables that hold no rows yet. Its counters also
// say what the loaded queue holds: the growth of the resident size across
// the load.
void BM_LoadQueue(benchmark::State& state) {
  BigQueue& queue = Queue();
  if (!queue.db.SaveQueueDatabase()) state.SkipWithError("save failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto tables = std::make_unique<vx::QueueTables>(queue.folder.server_settings());
    tables->DefineColumns();
    vx::QueueDatabase db(*tables, queue.messages, queue.folder.fs(), std::string(kDataRel),
                         queue.log, queue.clock, queue.random);
    const std::int64_t before = ResidentBytes();
    state.ResumeTiming();
    if (!db.LoadQueueDatabase()) state.SkipWithError("load failed");
    state.PauseTiming();
    const double growth = static_cast<double>(ResidentBytes() - before);
    state.counters["tasks"] = tables->TaskTable().RowCount();
    state.counters["steps"] = tables->StepTable().RowCount();
    state.counters["rss_growth_MB"] = growth / (1024 * 1024);
    state.counters["rss_per_task_B"] = growth / tables->TaskTable().RowCount();
    tables.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadQueue)->Unit(benchmark::kMillisecond)->Iterations(5);

// A load over a queue that is loaded already, which empties the tables first.
void BM_ReloadQueue(benchmark::State& state) {
  BigQueue& queue = Queue();
  if (!queue.db.SaveQueueDatabase()) state.SkipWithError("save failed");
  for (auto _ : state) {
    if (!queue.db.LoadQueueDatabase()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_ReloadQueue)->Unit(benchmark::kMillisecond)->Iterations(5);

// What a save adds for the record: the checksums of the two texts it
// built and the record's text.
void BM_RecordAtSave(benchmark::State& state) {
  const SavedPair pair = SavedPairOf(Queue());
  if (pair.jobs.empty()) state.SkipWithError("save failed");
  for (auto _ : state) {
    vx::PairRecord record;
    record.steps = vx::DigestOf(pair.steps);
    record.jobs = vx::DigestOf(pair.jobs);
    benchmark::DoNotOptimize(vx::RecordText(record));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(pair.jobs.size() + pair.steps.size()));
}
BENCHMARK(BM_RecordAtSave)->Unit(benchmark::kMillisecond)->Iterations(5);

// What a load adds for the record: reading and parsing it, and the
// checksums of the two files it read.
void BM_RecordAtLoad(benchmark::State& state) {
  BigQueue& queue = Queue();
  const SavedPair pair = SavedPairOf(queue);
  if (pair.jobs.empty()) state.SkipWithError("save failed");
  for (auto _ : state) {
    const std::optional<vx::PairRecord> record =
        vx::ParseRecord(vx::testing::ReadFileBytes(queue.folder.Path("Database.sum")));
    if (!record || vx::DigestOf(pair.jobs) != record->jobs ||
        vx::DigestOf(pair.steps) != record->steps) {
      state.SkipWithError("the record does not match");
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(pair.jobs.size() + pair.steps.size()));
}
BENCHMARK(BM_RecordAtLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
