// Cost of the live task table with a large queue: every engine tick reads
// and writes cells by row key and column key, the dispatcher re-sorts by
// queue priority and walks the rows, and a database load adds every row.
//
// The cell accesses by key are measured against a plain hash map holding the
// same rows (PlainTable), read or written with the same keys in the same
// order in the same run; each reports both figures and their ratio.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/queue_tables.h"
#include "store/settings.h"

namespace {

constexpr int kTasks = 100000;
constexpr int kAccesses = 1000000;
constexpr auto kTaskTable = vx::ListSelector::kTaskTable;

// A throw-away settings root, so that no stored width or column choice of
// this machine is read or written.
struct ThrowAwaySettings {
  ThrowAwaySettings() : root(MakeRoot()), store(vx::HiveDirsUnder(root)) {}
  ~ThrowAwaySettings() { std::filesystem::remove_all(root); }
  ThrowAwaySettings(const ThrowAwaySettings&) = delete;
  ThrowAwaySettings& operator=(const ThrowAwaySettings&) = delete;
  static std::string MakeRoot() {
    char pattern[] = "/tmp/vx-tables-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return pattern;
  }
  std::string root;
  vx::SettingsStore store;
};

// The real columns, over throw-away settings that live as long as they do.
struct ColumnedTables : private ThrowAwaySettings, public vx::QueueTables {
  ColumnedTables() : vx::QueueTables(vx::ServerSettings(store)) { DefineColumns(); }
};

std::unique_ptr<ColumnedTables> TablesWithColumns() { return std::make_unique<ColumnedTables>(); }

std::string Digits(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", n);
  return text;
}

// Task keys of the usual form, "000042-Nightly".
std::vector<std::string> TaskKeys() {
  std::vector<std::string> keys;
  keys.reserve(kTasks);
  for (int n = 1; n <= kTasks; ++n) keys.push_back(Digits(n) + "-Nightly");
  return keys;
}

const char* const kReadColumns[] = {"Status", "Queue Priority", "CPU", "SchTime"};
const char* const kWriteColumns[] = {"Status", "JobIndex", "CPU", "SchTime"};

// The baseline: a standard hash map from the same row keys to the four cells
// a pass reads or writes of each row (by the access's place among the four),
// so that an access is one look-up of the row key and a copy or an
// assignment of one string: the cost of the look-up itself.
using PlainTable = std::unordered_map<std::string, std::array<std::string, 4>>;

// A task table of kTasks rows with every cell filled, sorted by queue
// priority descending as the dispatcher leaves it while it walks, and the
// same rows in a PlainTable.
struct FilledTable {
  FilledTable() : tables(TablesWithColumns()), keys(TaskKeys()) {
    std::mt19937 random(42);
    vx::VxList& table = tables->TaskTable();
    for (const std::string& key : keys) {
      table.AddRow(key, "Nightly");
      for (int c = 2; c <= table.ColumnCount(); ++c) {
        table.SetCell(key, table.ColumnKeyAt(c), "000000000");
      }
      table.SetCell(key, "ID", key.substr(0, 6));
      table.SetCell(key, "Queue Priority", Digits(static_cast<int>(random() % 1000000)));
    }
    table.SetSortKey(tables->GetColumnIndex("Queue Priority", kTaskTable));
    table.SetSortOrder(1);
    plain.reserve(keys.size());
    for (const std::string& key : keys) {
      std::array<std::string, 4>& cells = plain[key];
      for (int c = 0; c < 4; ++c) cells[c] = table.Cell(key, kReadColumns[c]);
    }
  }
  std::unique_ptr<ColumnedTables> tables;
  std::vector<std::string> keys;
  PlainTable plain;
};

FilledTable& Filled() {
  static FilledTable filled;
  return filled;
}

// The cells of the row with that key in the baseline; a missing row ends
// the run, as a missing row raises in the table.
std::array<std::string, 4>& PlainRow(PlainTable& plain, const std::string& key) {
  const auto row = plain.find(key);
  if (row == plain.end()) std::abort();
  return row->second;
}

// CPU time of this thread in nanoseconds: on a machine shared with other
// work a pass's wall time holds the time the thread waited for a core.
double ThreadCpuNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Runs one pass of kAccesses cell accesses through the table per iteration
// (timed), each followed by the same accesses to the baseline (timed apart),
// and reports the CPU time per access of each and the table's over the
// baseline's.
template <typename TablePass, typename PlainPass>
void MeasureAgainstPlain(benchmark::State& state, TablePass table_pass, PlainPass plain_pass) {
  double table_ns = 0;
  double plain_ns = 0;
  for (auto _ : state) {
    const double table_start = ThreadCpuNanos();
    table_pass();
    table_ns += ThreadCpuNanos() - table_start;
    state.PauseTiming();
    const double plain_start = ThreadCpuNanos();
    plain_pass();
    plain_ns += ThreadCpuNanos() - plain_start;
    state.ResumeTiming();
  }
  const double accesses = static_cast<double>(state.iterations()) * kAccesses;
  state.counters["ns_per_access"] = table_ns / accesses;
  state.counters["map_ns_per_access"] = plain_ns / accesses;
  state.counters["table_over_map"] = table_ns / plain_ns;
}

// Keys of rows chosen at random among the first `among` rows; among all of
// them this is the worst case, a cache miss per access.
std::vector<const std::string*> RandomKeys(const std::vector<std::string>& keys,
                                           std::size_t among) {
  std::mt19937 random(7);
  std::vector<const std::string*> order(kAccesses);
  for (auto& key : order) key = &keys[random() % among];
  return order;
}

// Reads of four cells each of rows in this order, through the table and the
// baseline.
void ReadInOrder(benchmark::State& state, const std::vector<const std::string*>& order) {
  FilledTable& filled = Filled();
  MeasureAgainstPlain(
      state,
      [&] {
        for (int i = 0; i < kAccesses; ++i) {
          benchmark::DoNotOptimize(
              filled.tables->GetListValue(kTaskTable, *order[i], kReadColumns[i & 3]));
        }
      },
      [&] {
        for (int i = 0; i < kAccesses; ++i) {
          benchmark::DoNotOptimize(std::string(PlainRow(filled.plain, *order[i])[i & 3]));
        }
      });
}

// The cost of the look-ups alone: rows that stay in the cache.
void BM_CellReadByKeyHotRows(benchmark::State& state) {
  ReadInOrder(state, RandomKeys(Filled().keys, 1000));
}
BENCHMARK(BM_CellReadByKeyHotRows)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CellReadByKeyRandomRows(benchmark::State& state) {
  ReadInOrder(state, RandomKeys(Filled().keys, Filled().keys.size()));
}
BENCHMARK(BM_CellReadByKeyRandomRows)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CellWriteByKeyRandomRows(benchmark::State& state) {
  FilledTable& filled = Filled();
  const auto order = RandomKeys(filled.keys, filled.keys.size());
  MeasureAgainstPlain(
      state,
      [&] {
        for (int i = 0; i < kAccesses; ++i) {
          filled.tables->SetListValue(kTaskTable, *order[i], kWriteColumns[i & 3], "Running");
        }
      },
      [&] {
        for (int i = 0; i < kAccesses; ++i) {
          PlainRow(filled.plain, *order[i])[i & 3] = "Running";
        }
      });
}
BENCHMARK(BM_CellWriteByKeyRandomRows)->Iterations(3)->Unit(benchmark::kMillisecond);

// The engine's pattern: walk the rows by number (forwards, as the dispatcher
// does) and read or write four cells of each row by key. The baseline reads
// or writes the same rows in the same order, the keys listed beforehand.
template <bool kWrite>
void CellsByKeyWalk(benchmark::State& state) {
  FilledTable& filled = Filled();
  vx::VxList& table = filled.tables->TaskTable();
  std::vector<std::string> walk_keys;
  for (int n = 1; n <= table.RowCount(); ++n) walk_keys.emplace_back(table.RowKeyAt(n));
  std::string key;  // a copy: a write may move the row's texts, its key among them
  MeasureAgainstPlain(
      state,
      [&] {
        int accesses = 0;
        while (accesses < kAccesses) {
          for (int n = 1; n <= table.RowCount() && accesses < kAccesses; ++n, accesses += 4) {
            key.assign(table.RowKeyAt(n));
            for (int c = 0; c < 4; ++c) {
              if constexpr (kWrite) {
                filled.tables->SetListValue(kTaskTable, key, kWriteColumns[c], "Running");
              } else {
                benchmark::DoNotOptimize(
                    filled.tables->GetListValue(kTaskTable, key, kReadColumns[c]));
              }
            }
          }
        }
      },
      [&] {
        int accesses = 0;
        while (accesses < kAccesses) {
          for (std::size_t n = 0; n < walk_keys.size() && accesses < kAccesses;
               ++n, accesses += 4) {
            for (int c = 0; c < 4; ++c) {
              std::string& cell = PlainRow(filled.plain, walk_keys[n])[c];
              if constexpr (kWrite) {
                cell = "Running";
              } else {
                benchmark::DoNotOptimize(std::string(cell));
              }
            }
          }
        }
      });
}
void BM_CellReadByKeyWalk(benchmark::State& state) { CellsByKeyWalk<false>(state); }
void BM_CellWriteByKeyWalk(benchmark::State& state) { CellsByKeyWalk<true>(state); }
BENCHMARK(BM_CellReadByKeyWalk)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CellWriteByKeyWalk)->Iterations(3)->Unit(benchmark::kMillisecond);

// A load: every row added to the sorted task table, then read by number.
void BM_AddRows(benchmark::State& state) {
  const std::vector<std::string> keys = TaskKeys();
  auto tables = TablesWithColumns();
  vx::VxList& table = tables->TaskTable();
  for (auto _ : state) {
    for (const std::string& key : keys) table.AddRow(key, "Nightly");
    benchmark::DoNotOptimize(table.RowKeyAt(1));
    state.PauseTiming();
    table.ClearRows();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_AddRows)->Iterations(5)->Unit(benchmark::kMillisecond);

// The dispatcher's pass: set the sort column and order (each re-sorts).
void BM_SortByQueuePriority(benchmark::State& state) {
  FilledTable& filled = Filled();
  vx::VxList& table = filled.tables->TaskTable();
  const int priority = filled.tables->GetColumnIndex("Queue Priority", kTaskTable);
  for (auto _ : state) {
    state.PauseTiming();
    table.SetSortKey(1);  // by task number: scrambles the priorities again
    state.ResumeTiming();
    table.SetSortKey(priority);
    table.SetSortOrder(1);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_SortByQueuePriority)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
