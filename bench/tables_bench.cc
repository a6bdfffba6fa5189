// Cost of the live task table with a large queue: every engine tick reads
// and writes cells by row key and column key, the dispatcher re-sorts by
// queue priority and walks the rows, and a database load adds every row.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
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

// A task table of kTasks rows with every cell filled, sorted by queue
// priority descending as the dispatcher leaves it while it walks.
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
  }
  std::unique_ptr<ColumnedTables> tables;
  std::vector<std::string> keys;
};

FilledTable& Filled() {
  static FilledTable filled;
  return filled;
}

const char* const kReadColumns[] = {"Status", "Queue Priority", "CPU", "SchTime"};
const char* const kWriteColumns[] = {"Status", "JobIndex", "CPU", "SchTime"};

void ReportPerAccess(benchmark::State& state) {
  state.counters["ns_per_access"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kAccesses,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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

// The cost of the look-ups alone: rows that stay in the cache.
void BM_CellReadByKeyHotRows(benchmark::State& state) {
  FilledTable& filled = Filled();
  const auto order = RandomKeys(filled.keys, 1000);
  for (auto _ : state) {
    for (int i = 0; i < kAccesses; ++i) {
      benchmark::DoNotOptimize(
          filled.tables->GetListValue(kTaskTable, *order[i], kReadColumns[i & 3]));
    }
  }
  ReportPerAccess(state);
}
BENCHMARK(BM_CellReadByKeyHotRows)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CellReadByKeyRandomRows(benchmark::State& state) {
  FilledTable& filled = Filled();
  const auto order = RandomKeys(filled.keys, filled.keys.size());
  for (auto _ : state) {
    for (int i = 0; i < kAccesses; ++i) {
      benchmark::DoNotOptimize(
          filled.tables->GetListValue(kTaskTable, *order[i], kReadColumns[i & 3]));
    }
  }
  ReportPerAccess(state);
}
BENCHMARK(BM_CellReadByKeyRandomRows)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CellWriteByKeyRandomRows(benchmark::State& state) {
  FilledTable& filled = Filled();
  const auto order = RandomKeys(filled.keys, filled.keys.size());
  for (auto _ : state) {
    for (int i = 0; i < kAccesses; ++i) {
      filled.tables->SetListValue(kTaskTable, *order[i], kWriteColumns[i & 3], "Running");
    }
  }
  ReportPerAccess(state);
}
BENCHMARK(BM_CellWriteByKeyRandomRows)->Iterations(3)->Unit(benchmark::kMillisecond);

// The engine's pattern: walk the rows by number (forwards, as the dispatcher
// does) and read or write four cells of each row by key.
template <bool kWrite>
void CellsByKeyWalk(benchmark::State& state) {
  FilledTable& filled = Filled();
  vx::VxList& table = filled.tables->TaskTable();
  std::string key;  // a copy: a write may move the row's texts, its key among them
  for (auto _ : state) {
    int accesses = 0;
    while (accesses < kAccesses) {
      for (int n = 1; n <= table.RowCount() && accesses < kAccesses; ++n, accesses += 4) {
        key.assign(table.RowKeyAt(n));
        for (int c = 0; c < 4; ++c) {
          if constexpr (kWrite) {
            filled.tables->SetListValue(kTaskTable, key, kWriteColumns[c], "Running");
          } else {
            benchmark::DoNotOptimize(filled.tables->GetListValue(kTaskTable, key, kReadColumns[c]));
          }
        }
      }
    }
  }
  ReportPerAccess(state);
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
