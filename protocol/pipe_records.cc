/*
 * Turns the four pipe records into fixed-size byte arrays and back, field by field, in
 * little-endian order and without alignment padding, so the bytes do not depend on how the host
 * lays out integers or structs. Each Encode has a decoding counterpart that visits the same fields
 * in the same order through FieldWriter and FieldReader, whose running position alone decides
 * where a field lies. The packed Wire structs state the layout a second time, for compile-time
 * checks of sizes and offsets. Texts of variable length are not in the records; only their byte
 * counts are, and the texts travel separately.
 */
#include "protocol/pipe_records.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>

namespace vx::protocol {
namespace {

// Field widths of the text fields.
constexpr std::size_t kUserNameWidth = 40;
constexpr std::size_t kDomainWidth = 40;
constexpr std::size_t kTaskNameWidth = 32;
constexpr std::size_t kSubTimeWidth = 32;
// Three fields of the start record have this width, so 3 * 256 = 768 of its 1085 bytes are paths.
constexpr std::size_t kPathWidth = 256;
constexpr std::size_t kTaskIdWidth = 32;
constexpr std::size_t kReplyTextWidth = 8;
constexpr std::size_t kCmdWidth = 4;
constexpr std::size_t kStatusTextWidth = 8;
constexpr std::size_t kRunMarkWidth = 1;

// Wire views: never read or written, they only pin the layout below, so that
// a field added or moved in the codec without its twin here fails to build.
#pragma pack(push, 1)
struct StartRecordWire {
  // Ten integers of 4 bytes each put user_name at offset 40.
  std::int32_t show_mode, win_left, win_top, win_width, win_height, buff_width, buff_height,
      task_no, step_no, cpu_priority;
  char user_name[kUserNameWidth];
  std::uint8_t password_block[kPasswordBlockSize];
  char domain[kDomainWidth], task_name[kTaskNameWidth], sub_time[kSubTimeWidth];
  // Three lengths of 4 bytes fill offsets 224 to 235, so work_dir starts at 236.
  std::int32_t command_len, file_rc_len, environ_len;
  char work_dir[kPathWidth], output_file[kPathWidth], user_folder[kPathWidth],
      task_id[kTaskIdWidth];
  // Eleven integers take 44 bytes from offset 1036, so reserved3 starts at 1080.
  std::int32_t max_rc, job_rc, min_rc, step_max_rc, rep_cnt, reserved1, reserved2, sbs, msfs, mls,
      cs_time_delay;
  char reserved3[4];
  // This one byte at offset 1084 makes the record 1085 bytes long. Without the packing, the struct
  // would be padded to a multiple of 4, that is 1088, and the size check would fail.
  std::uint8_t os_kind;
};
struct StartReplyWire {
  // Four integers take 16 bytes, the text 8 and the code 4, which makes 28 in all.
  std::int32_t proc_info[4];
  char reply_text[kReplyTextWidth];
  std::int32_t reply_code;
};
struct CommandWire {
  char cmd[kCmdWidth];
  std::int32_t arg;
};
struct StatusWire {
  std::int64_t start_time, end_time, kernel_time, user_time;
  std::int32_t peak_mem_kb, mem_kb;
  std::int64_t io_count;
  char status_text[kStatusTextWidth];
  std::int32_t wait_code, reserved1, reserved2, step_rc;
  // The single bytes at offsets 72 to 75 bring text_len to 76 and the end of the record to 80.
  char run_mark[kRunMarkWidth];
  std::uint8_t started, phase;
  char reserved3[1];
  std::int32_t text_len;
};
#pragma pack(pop)

// The numbers below are the layout both sides of the pipe rely on. A change to a record has to be
// made together in its Wire struct, in these checks, in Encode and in the decoding function.
static_assert(sizeof(StartRecordWire) == kStartRecordSize);
static_assert(
    offsetof(StartRecordWire, user_name) == 40 && offsetof(StartRecordWire, password_block) == 80 &&
    offsetof(StartRecordWire, domain) == 120 && offsetof(StartRecordWire, task_name) == 160 &&
    offsetof(StartRecordWire, sub_time) == 192 && offsetof(StartRecordWire, command_len) == 224 &&
    offsetof(StartRecordWire, work_dir) == 236 && offsetof(StartRecordWire, output_file) == 492 &&
    offsetof(StartRecordWire, user_folder) == 748 && offsetof(StartRecordWire, task_id) == 1004 &&
    offsetof(StartRecordWire, max_rc) == 1036 && offsetof(StartRecordWire, reserved1) == 1056 &&
    offsetof(StartRecordWire, sbs) == 1064 && offsetof(StartRecordWire, cs_time_delay) == 1076 &&
    offsetof(StartRecordWire, reserved3) == 1080 && offsetof(StartRecordWire, os_kind) == 1084);
static_assert(sizeof(StartReplyWire) == kStartReplySize);
static_assert(offsetof(StartReplyWire, reply_text) == 16 &&
              offsetof(StartReplyWire, reply_code) == 24);
static_assert(sizeof(CommandWire) == kCommandSize && offsetof(CommandWire, arg) == 4);
static_assert(sizeof(StatusWire) == kStatusSize);
static_assert(offsetof(StatusWire, peak_mem_kb) == 32 && offsetof(StatusWire, io_count) == 40 &&
              offsetof(StatusWire, status_text) == 48 && offsetof(StatusWire, wait_code) == 56 &&
              offsetof(StatusWire, step_rc) == 68 && offsetof(StatusWire, run_mark) == 72 &&
              offsetof(StatusWire, started) == 73 && offsetof(StatusWire, phase) == 74 &&
              offsetof(StatusWire, reserved3) == 75 && offsetof(StatusWire, text_len) == 76);

// Appends fields one after the other to a record buffer.
class FieldWriter {
 public:
  // The writer keeps a view and does not own the buffer, which has to outlive it. The fields
  // written must add up to the buffer's size; the position is not compared with it on each call.
  explicit FieldWriter(std::span<std::uint8_t> out) : out_(out) {}

  // Going through the unsigned type of the same width keeps the bit pattern of a negative value:
  // -1 is written as four bytes FF.
  void Int32(std::int32_t value) { LittleEndian(static_cast<std::uint32_t>(value), 4); }
  void Int64(std::int64_t value) { LittleEndian(static_cast<std::uint64_t>(value), 8); }
  void Byte(std::uint8_t value) { out_[pos_++] = value; }

  // The text left-aligned in the field, blank-padded or cut at the width.
  void Text(std::string_view text, std::size_t width) {
    // In a field of 8, "OK" becomes those two letters and six blanks; in a field of 4, "ABCDE"
    // becomes "ABCD". An empty text fills the field with blanks.
    const std::size_t used = std::min(text.size(), width);
    std::memcpy(out_.data() + pos_, text.data(), used);
    std::memset(out_.data() + pos_ + used, ' ', width - used);
    pos_ += width;
  }

  void Raw(std::span<const std::uint8_t> bytes) {
    std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }

  void Zeros(std::size_t width) {
    std::memset(out_.data() + pos_, 0, width);
    pos_ += width;
  }

  // True when every byte of the record has been written exactly once.
  bool Complete() const { return pos_ == out_.size(); }

 private:
  // The lowest byte goes first: 0x01020304 with width 4 is stored as 04 03 02 01, whatever the
  // host's own byte order.
  void LittleEndian(std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
      out_[pos_++] = static_cast<std::uint8_t>(value >> (8 * i));
  }

  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

// Takes fields one after the other from a record buffer.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> in) : in_(in) {}

  // The four bytes arrive in the low half of a 64-bit value, and narrowing brings the sign back:
  // FF FF FF FF reads as -1.
  std::int32_t Int32() { return static_cast<std::int32_t>(LittleEndian(4)); }
  std::int64_t Int64() { return static_cast<std::int64_t>(LittleEndian(8)); }
  std::uint8_t Byte() { return in_[pos_++]; }

  // The whole field, padding included.
  std::string Text(std::size_t width) {
    // The explicit width keeps zero bytes inside the text. Padding stays too, so "OK" sent in a
    // field of 8 comes back with six blanks and does not compare equal to "OK".
    std::string text(reinterpret_cast<const char*>(in_.data() + pos_), width);
    pos_ += width;
    return text;
  }

  void Raw(std::span<std::uint8_t> out) {
    std::memcpy(out.data(), in_.data() + pos_, out.size());
    pos_ += out.size();
  }

  void Skip(std::size_t width) { pos_ += width; }

  // True when every byte of the record has been taken exactly once.
  bool Complete() const { return pos_ == in_.size(); }

 private:
  std::uint64_t LittleEndian(std::size_t width) {
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift. Left as it is, it would be promoted to
    // int, too narrow for the shifts of up to 56 that Int64 needs.
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{in_[pos_++]} << (8 * i);
    return value;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// The byte count of a text that follows a record; a count that does not fit
// the 32-bit length field cannot be announced truthfully.
std::int32_t TextLength(const std::string& text, const char* what) {
  // The limit is 2147483647 bytes. A text one byte longer would turn into a negative length, which
  // ReadTextPieces takes for no text at all, while its bytes would still follow in the pipe.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error(std::string(what) + " is too long for its length field");
  }
  return static_cast<std::int32_t>(text.size());
}

}  // namespace

// Only kCommandDiag gets an argument of 1; every other word gets 0. The word is stored whole here
// and fitted to its 4-byte field when it is encoded.
PipeCommand MakeCommand(std::string_view word) {
  return PipeCommand{std::string(word), word == kCommandDiag ? 1 : 0};
}

PipeCommand MakePriorityCommand(std::int32_t priority_code) {
  return PipeCommand{std::string(kCommandPriority), priority_code};
}

StartRecordBytes Encode(const StepStartRecord& record) {
  StartRecordBytes bytes;
  FieldWriter out(bytes);
  out.Int32(record.show_mode);
  out.Int32(record.win_left);
  out.Int32(record.win_top);
  out.Int32(record.win_width);
  out.Int32(record.win_height);
  out.Int32(record.buff_width);
  out.Int32(record.buff_height);
  out.Int32(record.task_no);
  out.Int32(record.step_no);
  out.Int32(record.cpu_priority);
  out.Text(record.user_name, kUserNameWidth);
  // Copied byte for byte, with the width taken from the array itself. The returned bytes therefore
  // hold the password block, and the caller has to wipe them, as SendStartExchange does.
  out.Raw(record.password_block);
  out.Text(record.domain, kDomainWidth);
  out.Text(record.task_name, kTaskNameWidth);
  out.Text(record.sub_time, kSubTimeWidth);
  // The three lengths stand in the order in which the texts are sent after the record. A text over
  // the limit makes this throw, so no bytes are returned.
  out.Int32(TextLength(record.command_text, "CommandText"));
  out.Int32(TextLength(record.file_rc_text, "FileRCText"));
  out.Int32(TextLength(record.environ_text, "EnvironText"));
  out.Text(record.work_dir, kPathWidth);
  out.Text(record.output_file, kPathWidth);
  out.Text(record.user_folder, kPathWidth);
  out.Text(record.task_id, kTaskIdWidth);
  out.Int32(record.max_rc);
  out.Int32(record.job_rc);
  out.Int32(record.min_rc);
  out.Int32(record.step_max_rc);
  out.Int32(record.rep_cnt);
  // Reserved fields have to be written although they carry nothing, because later fields are found
  // by position: without these four bytes, sbs would move from offset 1064 to 1060.
  out.Zeros(4);  // Reserved1
  out.Zeros(4);  // Reserved2
  out.Int32(record.sbs);
  out.Int32(record.msfs);
  out.Int32(record.mls);
  out.Int32(record.cs_time_delay);
  out.Zeros(4);  // Reserved3, a text field nobody assigns
  out.Byte(record.os_kind);
  // Catches a field that was added, dropped or given another width. Two swapped fields of equal
  // width still add up, so the order has to be compared with StartRecordWire by hand.
  assert(out.Complete());
  return bytes;
}

StartReplyBytes Encode(const StepStartReply& reply) {
  StartReplyBytes bytes;
  FieldWriter out(bytes);
  for (std::int32_t value : reply.proc_info) out.Int32(value);
  out.Text(reply.reply_text, kReplyTextWidth);
  out.Int32(reply.reply_code);
  assert(out.Complete());
  return bytes;
}

CommandBytes Encode(const PipeCommand& command) {
  CommandBytes bytes;
  FieldWriter out(bytes);
  out.Text(command.cmd, kCmdWidth);
  out.Int32(command.arg);
  assert(out.Complete());
  return bytes;
}

StatusBytes Encode(const PipeStatus& status) {
  StatusBytes bytes;
  FieldWriter out(bytes);
  out.Int64(status.start_time);
  out.Int64(status.end_time);
  out.Int64(status.kernel_time);
  out.Int64(status.user_time);
  out.Int32(status.peak_mem_kb);
  out.Int32(status.mem_kb);
  out.Int64(status.io_count);
  out.Text(status.status_text, kStatusTextWidth);
  out.Int32(status.wait_code);
  out.Zeros(4);  // Reserved1
  out.Zeros(4);  // Reserved2
  out.Int32(status.step_rc);
  // An empty run_mark goes out as one blank, so the reader gets a blank and not an empty text.
  out.Text(status.run_mark, kRunMarkWidth);
  out.Byte(status.started);
  out.Byte(static_cast<std::uint8_t>(status.phase));
  out.Zeros(1);  // Reserved3, a text field nobody assigns
  // The count is not held to kMaxStatusMessageSize here; SendStatus shortens the message before it
  // encodes.
  out.Int32(TextLength(status.message, "StatusMessage"));
  assert(out.Complete());
  return bytes;
}

DecodedStartRecord DecodeStartRecord(const StartRecordBytes& bytes) {
  DecodedStartRecord decoded;
  StepStartRecord& record = decoded.record;
  FieldReader in(bytes);
  record.show_mode = in.Int32();
  record.win_left = in.Int32();
  record.win_top = in.Int32();
  record.win_width = in.Int32();
  record.win_height = in.Int32();
  record.buff_width = in.Int32();
  record.buff_height = in.Int32();
  record.task_no = in.Int32();
  record.step_no = in.Int32();
  record.cpu_priority = in.Int32();
  record.user_name = in.Text(kUserNameWidth);
  // This makes a second copy of the password block, in the record, so wiping the input bytes alone
  // is not enough.
  in.Raw(record.password_block);
  record.domain = in.Text(kDomainWidth);
  record.task_name = in.Text(kTaskNameWidth);
  record.sub_time = in.Text(kSubTimeWidth);
  // The lengths are handed on as received, negative or huge ones included, and the three texts are
  // not filled here. ReadStartExchange reads them afterwards with these numbers.
  decoded.text_lengths.command = in.Int32();
  decoded.text_lengths.file_rc = in.Int32();
  decoded.text_lengths.environ = in.Int32();
  record.work_dir = in.Text(kPathWidth);
  record.output_file = in.Text(kPathWidth);
  record.user_folder = in.Text(kPathWidth);
  record.task_id = in.Text(kTaskIdWidth);
  record.max_rc = in.Int32();
  record.job_rc = in.Int32();
  record.min_rc = in.Int32();
  record.step_max_rc = in.Int32();
  record.rep_cnt = in.Int32();
  // Steps over both 4-byte reserved fields at once, from offset 1056 to sbs at 1064.
  in.Skip(8);  // Reserved1, Reserved2
  record.sbs = in.Int32();
  record.msfs = in.Int32();
  record.mls = in.Int32();
  record.cs_time_delay = in.Int32();
  in.Skip(4);  // Reserved3
  record.os_kind = in.Byte();
  assert(in.Complete());
  return decoded;
}

StepStartReply DecodeStartReply(const StartReplyBytes& bytes) {
  StepStartReply reply;
  FieldReader in(bytes);
  for (std::int32_t& value : reply.proc_info) value = in.Int32();
  reply.reply_text = in.Text(kReplyTextWidth);
  reply.reply_code = in.Int32();
  assert(in.Complete());
  return reply;
}

PipeCommand DecodeCommand(const CommandBytes& bytes) {
  PipeCommand command;
  FieldReader in(bytes);
  // The result is 4 characters long in every case, so a shorter word has to be compared with its
  // trailing blanks in mind.
  command.cmd = in.Text(kCmdWidth);
  command.arg = in.Int32();
  assert(in.Complete());
  return command;
}

DecodedStatus DecodeStatus(const StatusBytes& bytes) {
  DecodedStatus decoded;
  PipeStatus& status = decoded.status;
  FieldReader in(bytes);
  status.start_time = in.Int64();
  status.end_time = in.Int64();
  status.kernel_time = in.Int64();
  status.user_time = in.Int64();
  status.peak_mem_kb = in.Int32();
  status.mem_kb = in.Int32();
  status.io_count = in.Int64();
  status.status_text = in.Text(kStatusTextWidth);
  status.wait_code = in.Int32();
  in.Skip(8);  // Reserved1, Reserved2
  status.step_rc = in.Int32();
  status.run_mark = in.Text(kRunMarkWidth);
  status.started = in.Byte();
  status.phase = static_cast<RunnerPhase>(in.Byte());
  in.Skip(1);  // Reserved3
  // Kept beside the status because it describes bytes still to be read. ReadStatus checks it
  // against the limit before it fills the message.
  decoded.text_len = in.Int32();
  assert(in.Complete());
  return decoded;
}

}  // namespace vx::protocol
