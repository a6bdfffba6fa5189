/*
 * Answers from memory whether a waiting task's schedule check can be skipped, and until when.
 * Remember stores the next run with the cell texts it rests on, and QuietThrough gives it back
 * only while those texts are unchanged. Entries sit in a deque with an index of pointers into it;
 * a cursor follows the order of asking, so a round in steady order seldom needs the index.
 * ForgetUnused must close each round, because it drops unused entries and resets the cursor and
 * the counters.
 */
#include "engine/schedule_memo.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace vx::engine {

bool ScheduleMemo::Holds(const Entry& entry, const ScheduleCells& cells) {
  const std::string_view texts = entry.texts;
  const std::size_t ends[] = {entry.ends[0], entry.ends[1], entry.ends[2], texts.size()};
  const std::string_view cell_texts[] = {cells.repeat, cells.cur_repeat, cells.sch_time,
                                         cells.nizv};
  // Cutting at the stored ends keeps cell borders significant: "1" and "23" join to the same text
  // as "12" and "3", yet the first slice already differs.
  std::size_t begin = 0;
  for (std::size_t i = 0; i < std::size(cell_texts); ++i) {
    if (texts.substr(begin, ends[i] - begin) != cell_texts[i]) return false;
    begin = ends[i];
  }
  return true;
}

ScheduleMemo::Entry* ScheduleMemo::Find(std::string_view task_key) {
  // One check may ask twice for its task before the next task is asked for.
  for (std::size_t guess : {expected_, expected_ - 1}) {
    // At the start of a round expected_ is 0 and expected_ - 1 wraps to the largest size_t; this
    // bound rejects it, as it does a cursor past the last entry.
    if (guess >= entries_.size()) continue;
    Entry& entry = entries_[guess];
    if (entry.remembered && entry.key == task_key) {
      expected_ = guess + 1;
      return &entry;
    }
  }
  Entry* entry = index_.Find(task_key);
  if (entry != nullptr) {
    ++out_of_order_;
    expected_ = entry->position + 1;
  }
  return entry;
}

// Counts an entry once per round however often it is asked for, so used_ can be compared with the
// index size. The use number still rises each time and gives Rebuild its order.
void ScheduleMemo::MarkUsed(Entry& entry) {
  entry.use = ++uses_;
  if (entry.round == round_) return;
  entry.round = round_;
  ++used_;
}

std::optional<DateTime> ScheduleMemo::QuietThrough(std::string_view task_key,
                                                   const ScheduleCells& cells) {
  Entry* entry = Find(task_key);
  // Changed cells leave the entry unmarked, so it is dropped at the end of the round unless
  // Remember refreshes it.
  if (entry == nullptr || !Holds(*entry, cells)) return std::nullopt;
  MarkUsed(*entry);
  return entry->quiet_through;
}

bool ScheduleMemo::Quiet(std::string_view task_key, const ScheduleCells& cells, DateTime now) {
  const std::optional<DateTime> quiet_through = QuietThrough(task_key, cells);
  return quiet_through && now <= *quiet_through;
}

void ScheduleMemo::Remember(std::string_view task_key, const ScheduleCells& cells,
                            DateTime next_run) {
  Entry* entry = Find(task_key);
  if (entry == nullptr) {
    // Growing a deque at its end leaves the other elements in place, so the pointers held by the
    // index stay valid.
    entry = &entries_.emplace_back();
    entry->key = task_key;
    entry->position = entries_.size() - 1;
    index_.Insert(entry);
  }
  entry->texts.assign(cells.repeat);
  entry->ends[0] = entry->texts.size();
  entry->texts.append(cells.cur_repeat);
  entry->ends[1] = entry->texts.size();
  entry->texts.append(cells.sch_time);
  entry->ends[2] = entry->texts.size();
  entry->texts.append(cells.nizv);
  entry->quiet_through = next_run;
  MarkUsed(*entry);
}

void ScheduleMemo::Drop(Entry& entry) {
  // The index finds the entry by its key, so it is erased before the key is emptied.
  index_.Erase(entry.key);
  if (entry.round == round_) --used_;
  entry.remembered = false;
  entry.key = std::string();
  entry.texts = std::string();
  ++forgotten_;
}

void ScheduleMemo::Forget(std::string_view task_key) {
  if (Entry* entry = index_.Find(task_key)) Drop(*entry);
}

void ScheduleMemo::ForgetUnused() {
  // Usually every remembered task was asked about: nothing to look for.
  if (used_ < index_.size()) {
    for (Entry& entry : entries_) {
      if (entry.remembered && entry.round != round_) Drop(entry);
    }
  }
  // Rebuilt when forgotten entries outnumber the others, or when the table
  // was re-sorted and the checks no longer ask in the entries' order.
  if (forgotten_ > index_.size() || out_of_order_ > index_.size() / 8) Rebuild();
  // A new round number makes all entries unused at once, without visiting them.
  ++round_;
  used_ = 0;
  expected_ = 0;
  out_of_order_ = 0;
}

// Among 80 remembered tasks, the eleventh look-up through the index in a round brings this about;
// below eight tasks, the first does.
void ScheduleMemo::Rebuild() {
  std::vector<Entry*> kept;
  kept.reserve(index_.size());
  for (Entry& entry : entries_) {
    if (entry.remembered) kept.push_back(&entry);
  }
  std::sort(kept.begin(), kept.end(),
            [](const Entry* a, const Entry* b) { return a->use < b->use; });
  std::deque<Entry> rebuilt;
  for (Entry* entry : kept) {
    // The move gives each entry a new address, so the old index pointers are useless until the
    // index is refilled below.
    rebuilt.push_back(std::move(*entry));
    rebuilt.back().position = rebuilt.size() - 1;
  }
  entries_ = std::move(rebuilt);
  index_.Clear();
  for (Entry& entry : entries_) index_.Insert(&entry);
  forgotten_ = 0;
}

}  // namespace vx::engine
