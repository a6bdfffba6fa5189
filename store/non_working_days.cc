#include "store/non_working_days.h"

#include <optional>

#include "platform/path.h"
#include "store/server_log.h"
#include "store/value_formats.h"
#include "store/vx_error.h"

namespace vx {
namespace {

using namespace std::chrono;

// One line a day: even a calendar of every day for two centuries stays far below.
constexpr std::uint64_t kMaxFileBytes = 1u << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Splits file text into fields the way the dialog writes and reads them.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}

  // The next field; nothing at the end of the text.
  std::optional<std::string_view> Next() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) return std::nullopt;
    std::string_view field;
    if (text_[pos_] == '"') {
      std::size_t close = text_.find('"', pos_ + 1);
      if (close == std::string_view::npos) close = text_.size();
      field = text_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      // Whatever stands between the closing quote and the delimiter is dropped.
      while (pos_ < text_.size() && text_[pos_] != ',' && !IsLineEnd(text_[pos_])) ++pos_;
    } else {
      std::size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] != ',' && !IsLineEnd(text_[pos_])) ++pos_;
      field = TrimBlanks(text_.substr(start, pos_ - start));
    }
    SkipDelimiter();
    return field;
  }

 private:
  void SkipDelimiter() {
    if (pos_ >= text_.size()) return;
    if (text_[pos_] == ',' || text_[pos_] == '\n') {
      ++pos_;
    } else if (text_[pos_] == '\r') {
      ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The day a field names, when it is a "yyyy-mm-dd" date.
std::optional<local_days> ReadDay(std::string_view field) {
  std::string_view text = TrimBlanks(field);
  if (text.size() != 10) return std::nullopt;
  try {
    return floor<days>(ParseDate(text));
  } catch (const VxError&) {
    return std::nullopt;
  }
}

std::string BadFieldsMessage(const std::string& path, const std::vector<std::string>& bad) {
  return "Non-working days file \"" + EscapeForLog(path) + "\": skipped " +
         std::to_string(bad.size()) + " field(s) that are not dates (yyyy-mm-dd), the first \"" +
         bad.front() + "\".";
}

}  // namespace

std::string NonWorkFilePath(std::string_view queue_root) {
  return JoinPath(queue_root, kNonWorkFileRel);
}

FsStatus ReadNonWorkFile(const QueueFs& fs, NonWorkFile* file) {
  *file = NonWorkFile{};
  std::string text;
  InputFileInfo info;
  const FsStatus read = fs.ReadFile(kNonWorkFileRel, kMaxFileBytes, &text, &info);
  if (!read.ok()) return read;
  FieldReader fields(text);
  while (std::optional<std::string_view> field = fields.Next()) {
    // Empty lines and empty fields carry no date and are no fault.
    if (TrimBlanks(*field).empty()) continue;
    if (std::optional<local_days> day = ReadDay(*field)) {
      file->days.push_back(*day);
    } else {
      file->bad_fields.emplace_back(*field);
    }
  }
  return {};
}

bool NonWorkingDayCache::IsNonWorkingDay(DateTime d) {
  local_days day = floor<days>(d);
  year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  int offset = y - base_year_;
  if (!filled_ || offset < 0 || offset > 1 || FileChanged()) {
    // Two years on keeps the later cached year; any other move starts afresh.
    base_year_ = (filled_ && offset == 2) ? y - 1 : y;
    Fill();
  }
  int day_of_year = (day - local_days{ymd.year() / January / 1}).count();
  return flags_[static_cast<std::size_t>((y - base_year_) * kDaysPerYearSlot + day_of_year)];
}

NonWorkingDayCache::FileStamp NonWorkingDayCache::StampOf() const {
  FileStamp stamp;
  if (fs_ == nullptr) return stamp;
  FolderEntry entry;
  const FsStatus inspected = fs_->Inspect(kNonWorkFileRel, &entry);
  stamp.error = inspected.error;
  if (!inspected.ok()) return stamp;
  // The change time moves with every write and rename and no writer can set
  // it back, so a file rewritten with its old size and modification time
  // still shows as changed.
  stamp.type = entry.type;
  stamp.size = entry.size;
  stamp.mtime = entry.mtime;
  stamp.changed = entry.changed;
  return stamp;
}

bool NonWorkingDayCache::FileChanged() {
  // A next-run computation asks about many days within one second; the file
  // is looked at once per second of the clock, not once per day asked.
  const DateTime now = clock_->Now();
  if (stamp_checked_at_ == now) return false;
  stamp_checked_at_ = now;
  return StampOf() != read_stamp_;
}

void NonWorkingDayCache::Fill() {
  // The stamp is taken before the reading, so a write during it shows as a
  // changed stamp at a later check and the file is read again.
  const FileStamp stamp = StampOf();
  read_stamp_ = stamp;
  stamp_checked_at_ = clock_->Now();
  filled_ = true;
  flags_.reset();
  if (fs_ == nullptr) return;
  NonWorkFile file;
  const FsStatus read = ReadNonWorkFile(*fs_, &file);
  for (local_days day : file.days) {
    year_month_day ymd{day};
    int offset = static_cast<int>(ymd.year()) - base_year_;
    if (offset < 0 || offset > 1) continue;
    int day_of_year = (day - local_days{ymd.year() / January / 1}).count();
    flags_[static_cast<std::size_t>(offset * kDaysPerYearSlot + day_of_year)] = true;
  }
  // Moving the two-year window reads the file again; its faults are told
  // once. A missing file is no fault: no day is off.
  if (logged_stamp_ == stamp) return;
  if (!read.ok() && read.error != ENOENT) {
    log_->Write("Error occurred while reading the non-working days!\n" + read.message);
    logged_stamp_ = stamp;
  } else if (!file.bad_fields.empty()) {
    log_->Write(BadFieldsMessage(NonWorkFilePath(fs_->root_path()), file.bad_fields));
    logged_stamp_ = stamp;
  }
}

}  // namespace vx
