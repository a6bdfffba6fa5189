// Save and load of a queue of 100,000 tasks with 3 steps each, against the
// floor for the save: writing the same bytes (both database files and the
// backup pair) with plain write() and fsync().
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/message_service.h"
#include "store/queue_database.h"
#include "tests/support/sample_queue.h"

namespace {

constexpr int kTasks = 100000;
constexpr int kStepsPerTask = 3;

// The queue, built once for all benchmarks, in a temporary data folder.
struct BigQueue {
  BigQueue() : db(tables, messages) {
    tables.DefineColumns();
    for (int n = 1; n <= kTasks; ++n) {
      vx::testing::AddSampleTask(tables, n, "Task" + std::to_string(n), kStepsPerTask);
    }
  }
  vx::testing::TempQueueFolder folder;
  vx::QueueTables tables;
  vx::HeadlessMessageService messages;
  vx::QueueDatabase db;
};

BigQueue& Queue() {
  static BigQueue queue;
  return queue;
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

// The start-up load: into tables that hold no rows yet.
void BM_LoadQueue(benchmark::State& state) {
  BigQueue& queue = Queue();
  if (!queue.db.SaveQueueDatabase()) state.SkipWithError("save failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto tables = std::make_unique<vx::QueueTables>();
    tables->DefineColumns();
    vx::QueueDatabase db(*tables, queue.messages);
    state.ResumeTiming();
    if (!db.LoadQueueDatabase()) state.SkipWithError("load failed");
    state.PauseTiming();
    state.counters["tasks"] = tables->TaskTable().RowCount();
    state.counters["steps"] = tables->StepTable().RowCount();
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

}  // namespace
