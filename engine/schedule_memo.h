// The schedule checks that found a waiting task not yet due, remembered so
// that the dispatch tick need not parse and compute every waiting task's
// schedule every five seconds. While a task's next run lies ahead, a check
// finds nothing to do and its outcome depends on the task's schedule cells
// alone; so a task whose cells still hold the texts that its last check
// left in them is passed over until its next run comes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "store/key_index.h"

namespace vx::engine {

// The texts of the task cells that a schedule check reads or writes.
struct ScheduleCells {
  std::string_view repeat;      // Repeat
  std::string_view cur_repeat;  // CurRepeat
  std::string_view sch_time;    // SchTime
  std::string_view nizv;        // NIzv
};

// Not copyable: its index points into its own entries.
class ScheduleMemo {
 public:
  ScheduleMemo() = default;
  ScheduleMemo(const ScheduleMemo&) = delete;
  ScheduleMemo& operator=(const ScheduleMemo&) = delete;
  ScheduleMemo(ScheduleMemo&&) = default;
  ScheduleMemo& operator=(ScheduleMemo&&) = default;

  // When the task's last check left exactly these cells: its next run, up
  // to and including which a check changes nothing and leaves the task
  // waiting; otherwise none.
  std::optional<DateTime> QuietThrough(std::string_view task_key, const ScheduleCells& cells);
  // True when QuietThrough gives a time not before now.
  bool Quiet(std::string_view task_key, const ScheduleCells& cells, DateTime now);
  // Remembers that a check of the task with these cells changes nothing up
  // to and including next_run.
  void Remember(std::string_view task_key, const ScheduleCells& cells, DateTime next_run);
  // Forgets the task (its check found it due, cancelled it, or failed).
  void Forget(std::string_view task_key);
  // Ends a round of checks: forgets the tasks that were neither asked about
  // nor remembered in it (they left the queue or stopped waiting).
  void ForgetUnused();
  // Number of tasks remembered.
  std::size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string key;
    // The four cell texts back to back, and where each but the last ends.
    std::string texts;
    std::array<std::size_t, 3> ends{};
    DateTime quiet_through;
    bool remembered = true;    // false once forgotten, until the entries are rebuilt
    std::size_t position = 0;  // in entries_
    std::uint64_t round = 0;   // the round of its last use (0: none)
    std::uint64_t use = 0;     // when it was last used, counted in uses
  };
  struct EntryKey {
    std::string_view operator()(const Entry& entry) const { return entry.key; }
  };

  static bool Holds(const Entry& entry, const ScheduleCells& cells);
  // The task's entry or nullptr. The checks of a round ask in the table's
  // order, which is mostly the order of the entries: the entry after the
  // last one found is tried before the index.
  Entry* Find(std::string_view task_key);
  // Counts the entry as used in this round.
  void MarkUsed(Entry& entry);
  void Drop(Entry& entry);
  // Keeps only the remembered entries, in the order of their last use.
  void Rebuild();

  // In the order first remembered, or of use in the round before the last
  // rebuild; forgotten entries stay until the next rebuild.
  std::deque<Entry> entries_;
  KeyIndex<Entry, EntryKey> index_;
  std::size_t forgotten_ = 0;
  // Where the next look-up is expected.
  std::size_t expected_ = 0;
  // Look-ups of this round found through the index rather than expected.
  std::size_t out_of_order_ = 0;
  std::uint64_t round_ = 1;
  std::uint64_t uses_ = 0;
  // Entries used in this round.
  std::size_t used_ = 0;
};

}  // namespace vx::engine
