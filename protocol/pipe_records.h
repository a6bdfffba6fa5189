// The records that the server and a job runner exchange over the runner's
// standard input and output, and their byte-exact wire form. Both programs
// link this, so the layouts exist once.
//
// Wire rules: records are packed with no gap, prefix or terminator; integers
// are little-endian; a text field has a fixed width, holds the text
// left-aligned, padded with blanks or cut at the width; reserved fields carry
// zero bytes. Decoding keeps the padding: callers right-trim where they need to.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx::protocol {

// Byte sizes of the four records.
inline constexpr std::size_t kStartRecordSize = 1085;
inline constexpr std::size_t kStartReplySize = 28;
inline constexpr std::size_t kCommandSize = 8;
inline constexpr std::size_t kStatusSize = 80;

// Largest piece in which a text crosses a pipe.
inline constexpr std::size_t kTextPieceSize = 4096;

// Largest status message a reader accepts; a longer announced length means a
// damaged or forged status, and reading it could block on gigabytes.
inline constexpr std::int32_t kMaxStatusMessageSize = 1 << 20;

// Width of the enciphered password block of the start record.
inline constexpr std::size_t kPasswordBlockSize = 40;

using StartRecordBytes = std::array<std::uint8_t, kStartRecordSize>;
using StartReplyBytes = std::array<std::uint8_t, kStartReplySize>;
using CommandBytes = std::array<std::uint8_t, kCommandSize>;
using StatusBytes = std::array<std::uint8_t, kStatusSize>;

// How far a runner has come with its step; a status carries it.
enum class RunnerPhase : std::uint8_t {
  kStarted = 0,      // console and environment not prepared yet
  kPrepared = 1,     // before-step file conditions and step commands run
  kStepRunning = 2,  // the step process runs; commands are read
  kStepEnded = 3,    // after-step file conditions run
  kFinished = 4,     // the status message is complete; waiting for "END "
  kEnding = 5,       // "END " answered; the runner cleans up and exits
};

// True for the phases in which the run is over (4 and above).
constexpr bool IsFinishedPhase(RunnerPhase phase) {
  return static_cast<std::uint8_t>(phase) >= static_cast<std::uint8_t>(RunnerPhase::kFinished);
}

// The command words, four bytes each.
inline constexpr std::string_view kCommandStat = "STAT";         // report status
inline constexpr std::string_view kCommandEnd = "END ";          // finish (note the blank)
inline constexpr std::string_view kCommandDiag = "DIAG";         // write a diagnostic file
inline constexpr std::string_view kCommandKill = "KILL";         // end the step process
inline constexpr std::string_view kCommandStop = "STOP";         // suspend the step
inline constexpr std::string_view kCommandResume = "STRT";       // resume the step
inline constexpr std::string_view kCommandPriority = "PRTY";     // set the step's priority
inline constexpr std::string_view kCommandGetPriority = "GPRT";  // read the priority back

// The runner's answer text to the start record.
inline constexpr std::string_view kReplyStarted = "Started ";

// What the server sends once to start a step, with the three texts that
// follow the record. The texts' byte counts travel in the record.
struct StepStartRecord {
  std::int32_t show_mode = 0;
  std::int32_t win_left = -1;  // -1: not given
  std::int32_t win_top = -1;
  std::int32_t win_width = -1;
  std::int32_t win_height = -1;
  std::int32_t buff_width = 0;
  std::int32_t buff_height = 0;
  std::int32_t task_no = 0;
  std::int32_t step_no = 0;
  std::int32_t cpu_priority = 0;
  std::string user_name;                                          // 40 bytes on the wire
  std::array<std::uint8_t, kPasswordBlockSize> password_block{};  // raw bytes
  std::string domain;                                             // 40
  std::string task_name;                                          // 32
  std::string sub_time;                                           // 32
  std::string work_dir;                                           // 256
  std::string output_file;                                        // 256
  std::string user_folder;                                        // 256
  std::string task_id;                                            // 32
  std::int32_t max_rc = 0;
  std::int32_t job_rc = 0;
  std::int32_t min_rc = 0;
  std::int32_t step_max_rc = 0;
  std::int32_t rep_cnt = 0;
  std::int32_t sbs = 0;
  std::int32_t msfs = 0;
  std::int32_t mls = 0;
  std::int32_t cs_time_delay = -1;  // -1: no pictures
  std::uint8_t os_kind = 0;
  std::string command_text;  // sent after the record when not empty
  std::string file_rc_text;  // sent next when not empty
  std::string environ_text;  // sent last when not empty
};

// The byte counts that a start record announces for its three texts.
struct StartTextLengths {
  std::int32_t command = 0;
  std::int32_t file_rc = 0;
  std::int32_t environ = 0;
};

// A decoded start record: its fields (texts still empty) and the text lengths
// that the reader must take from the pipe next.
struct DecodedStartRecord {
  StepStartRecord record;
  StartTextLengths text_lengths;
};

// The runner's one answer to the start record; the server reads and ignores it.
struct StepStartReply {
  std::array<std::int32_t, 4> proc_info{};
  std::string reply_text{kReplyStarted};  // 8
  std::int32_t reply_code = 0;
};

// One command from the server. Every word has a defined argument.
struct PipeCommand {
  std::string cmd;  // 4
  std::int32_t arg = 0;
};

// A runner's answer to one command, with the status message that follows it.
struct PipeStatus {
  std::int64_t start_time = 0;   // FILETIME, local time
  std::int64_t end_time = 0;     // FILETIME, local time; 0 until finished
  std::int64_t kernel_time = 0;  // duration in 100-ns units
  std::int64_t user_time = 0;    // duration in 100-ns units
  std::int32_t peak_mem_kb = 0;
  std::int32_t mem_kb = 0;
  std::int64_t io_count = 0;  // the count multiplied by kCountScale
  std::string status_text;    // 8
  std::int32_t wait_code = 0;
  std::int32_t step_rc = 0;
  std::string run_mark;  // 1
  std::uint8_t started = 0;
  RunnerPhase phase = RunnerPhase::kStarted;
  std::string message;  // sent after the record when not empty
};

// A decoded status: its fields (message still empty) and the announced
// message length (0 or less: no message follows).
struct DecodedStatus {
  PipeStatus status;
  std::int32_t text_len = 0;
};

// Scale of count fields: they hold the count multiplied by this.
inline constexpr std::int64_t kCountScale = 10000;

// A command with its word's argument: 1 for DIAG, 0 for the other words.
PipeCommand MakeCommand(std::string_view word);
// A PRTY command carrying a priority code.
PipeCommand MakePriorityCommand(std::int32_t priority_code);

// Wire form of a start record; the text lengths are the byte counts of its
// texts. Throws std::length_error for a text longer than a 32-bit count.
StartRecordBytes Encode(const StepStartRecord& record);
// Wire form of a start reply.
StartReplyBytes Encode(const StepStartReply& reply);
// Wire form of a command.
CommandBytes Encode(const PipeCommand& command);
// Wire form of a status; TextLen is the message's byte count. Throws
// std::length_error for a message longer than a 32-bit count.
StatusBytes Encode(const PipeStatus& status);

// The start record held in its wire form.
DecodedStartRecord DecodeStartRecord(const StartRecordBytes& bytes);
// The start reply held in its wire form.
StepStartReply DecodeStartReply(const StartReplyBytes& bytes);
// The command held in its wire form.
PipeCommand DecodeCommand(const CommandBytes& bytes);
// The status held in its wire form.
DecodedStatus DecodeStatus(const StatusBytes& bytes);

// One tick of a FILETIME: 100 nanoseconds.
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// Origin of FILETIME values.
inline constexpr std::chrono::local_days kFileTimeEpoch{std::chrono::year{1601} /
                                                        std::chrono::January / 1};

// A local date and time as a FILETIME value.
constexpr std::int64_t LocalTimeToFileTime(std::chrono::local_seconds time) {
  return std::chrono::duration_cast<FileTimeTicks>(time - kFileTimeEpoch).count();
}

// A FILETIME value as a local date and time, cut to the whole second.
constexpr std::chrono::local_seconds FileTimeToLocalTime(std::int64_t filetime) {
  return std::chrono::floor<std::chrono::seconds>(kFileTimeEpoch + FileTimeTicks{filetime});
}

}  // namespace vx::protocol
