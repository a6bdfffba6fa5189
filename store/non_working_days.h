// The calendar of non-working days: the file NonWork.dat in the queue's
// "$JobQ" folder that the options dialog keeps, and the day flags of two
// calendar years that the schedule calendar asks for day after day.
#pragma once

#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "store/server_log.h"

namespace vx {

// What one reading of the calendar file found.
struct NonWorkFile {
  std::vector<std::chrono::local_days> days;  // the listed days, in file order
  std::vector<std::string> bad_fields;        // fields that are not "yyyy-mm-dd", skipped
};

// The calendar file relative to its queue root.
inline constexpr std::string_view kNonWorkFileRel = "$JobQ/NonWork.dat";
// The calendar file of a queue root: root + "$JobQ/NonWork.dat".
std::string NonWorkFilePath(std::string_view queue_root);

// Reads the calendar file of the queue root fs is open on into *file, field
// by field: a field is a text in double quotes (the quotes removed) or,
// unquoted, the text up to the next comma or line end with blanks and tabs
// around it removed; lines end with CR LF, LF or CR. Every non-empty field
// must be a "yyyy-mm-dd" date; any other field is skipped and reported in
// bad_fields. A file that cannot be read lists nothing and gives the file
// layer's failure (ENOENT: there is none); a link in its place, a file that
// is not a plain file and a hard-linked file are refused, never followed.
FsStatus ReadNonWorkFile(const QueueFs& fs, NonWorkFile* file);

// The day flags of two calendar years read from one calendar file. The pair
// moves when asked about a year outside it, and is read again when the file
// changed on disk, which is looked at no more than once per second of its
// clock: an edited calendar counts from the next second on.
class NonWorkingDayCache {
 public:
  // A cache over the calendar file of the queue root fs is open on (null:
  // no file, no day listed), timed by clock, its faults told to log; all
  // three must outlive it, fs unless the cache is pointed elsewhere first.
  NonWorkingDayCache(const Clock& clock, const ServerLogWriter& log, const QueueFs* fs = nullptr)
      : clock_(&clock), log_(&log), fs_(fs) {}

  // Points the cache at the calendar file of the root fs is open on (null:
  // none); the cached days are dropped, so the file is read at the next
  // question.
  void Repoint(const QueueFs* fs) { *this = NonWorkingDayCache(*clock_, *log_, fs); }
  // Drops the cached days, so the file is read at the next question: after
  // the file was written, or its QueueFs opened on another root.
  void Forget() { Repoint(fs_); }

  // True when the day of d is listed in the file.
  bool IsNonWorkingDay(DateTime d);

  // The first of the two cached years; 0 before the first query.
  int base_year() const { return base_year_; }

 private:
  // What identifies one version of the file on disk, judged without
  // following a link.
  struct FileStamp {
    int error = ENOENT;  // why the file could not be looked at; 0 when it could
    EntryType type = EntryType::kOther;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point mtime, changed;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  FileStamp StampOf() const;

  // True when the file's stamp differs from the one read; looks at the file
  // only in a new second of the clock, else answers False.
  bool FileChanged();
  // Reads the file into the flags of base_year_ and the year after it.
  void Fill();

  static constexpr int kDaysPerYearSlot = 366;

  const Clock* clock_;
  const ServerLogWriter* log_;
  const QueueFs* fs_;
  bool filled_ = false;
  int base_year_ = 0;
  std::bitset<2 * kDaysPerYearSlot> flags_;   // (year - base) * 366 + day of year - 1
  FileStamp read_stamp_;                      // the file version the flags come from
  std::optional<DateTime> stamp_checked_at_;  // when the file was last looked at
  std::optional<FileStamp> logged_stamp_;     // the file version whose faults were logged
};

}  // namespace vx
