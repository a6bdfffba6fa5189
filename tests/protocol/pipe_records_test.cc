/*
 * Pins the byte layout of the pipe records and checks that decoding reverses encoding. Sample
 * builders fill records with distinctive values, and GoldenRecords pairs their encoded bytes with
 * hand-written fields, which one test walks from the first byte to the last. The round-trip tests
 * decode those samples or small records of their own, and some encode the result again to compare
 * bytes. Texts such as the command, the environment and the status message are not in the records:
 * only their lengths are, so those tests attach the texts again before encoding. The remaining
 * tests cover command words and arguments, raw phase bytes and the conversion of local times to
 * file times.
 */
#include "protocol/pipe_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::protocol {
namespace {

using std::chrono::local_days;
using std::chrono::local_seconds;

// Bytes from hexadecimal digits; blanks between groups are ignored.
std::string Hex(std::string_view digits) {
  // Digits pair up across blanks, so the grouping in a golden string is free: "58020000 20030000"
  // gives eight bytes. An odd last digit stays in the pair and is dropped without an error, so a
  // mistyped string shows up only as a field that is one byte short.
  std::string bytes;
  std::string pair;
  for (char c : digits) {
    if (c == ' ') continue;
    pair += c;
    if (pair.size() == 2) {
      bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
      pair.clear();
    }
  }
  return bytes;
}

std::string Blanks(std::size_t count) { return std::string(count, ' '); }

// Copies by iterator range, so zero bytes inside a record survive; a conversion that takes a C
// string would stop at the first of them.
template <std::size_t N>
std::string AsString(const std::array<std::uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// One field of a golden record: where it starts and the bytes expected there.
struct GoldenField {
  // Counted in bytes from the start of the record; it must equal the sum of the sizes of the
  // fields before it.
  std::size_t offset;
  std::string bytes;
};

// A record's wire form and the fields that must tile it from first to last byte.
struct GoldenRecord {
  std::string name;
  std::string encoded;
  std::vector<GoldenField> fields;
};

// Longer than the 32 bytes the task name has on the wire, so the sample record shows the cut: the
// encoded name ends at "012345" and "6789abcd" is lost.
constexpr char kFortyCharacterName[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";

// Each byte holds its own index, so a shifted or swapped block is visible. Bytes 1 and 39 are set
// above 0x7F to show that the block travels as raw bytes and not as text.
std::array<std::uint8_t, kPasswordBlockSize> SamplePasswordBlock() {
  std::array<std::uint8_t, kPasswordBlockSize> block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
  block[1] = 0xFF;
  block[39] = 0x80;
  return block;
}

// Fields left unset here, such as win_left and cs_time_delay, keep their defaults, and the golden
// bytes pin those too: both travel as -1, that is ffffffff.
StepStartRecord SampleStartRecord() {
  StepStartRecord record;
  record.show_mode = 7;
  record.buff_width = 600;
  record.buff_height = 800;
  record.task_no = 12;
  record.step_no = 3;
  record.cpu_priority = 22;
  record.user_name = "alice";
  record.password_block = SamplePasswordBlock();
  record.domain = "$LOCALS$";
  record.task_name = kFortyCharacterName;
  record.sub_time = "";
  record.work_dir = "/work";
  record.output_file = "/q/run/Step3.txt";
  record.user_folder = "/q/$LOCALS$/alice/";
  record.task_id = "000012";
  record.max_rc = 4;
  record.job_rc = 1;
  record.min_rc = 0;
  record.step_max_rc = 9;
  record.rep_cnt = -2;
  record.sbs = 2048;
  record.msfs = 1048576;
  record.mls = 256;
  record.os_kind = 6;
  record.command_text = "echo 1\r\necho 2";
  // Far longer than the whole encoded record of 1085 bytes; only its length, 5000 or 0x1388,
  // appears there, as 88130000.
  record.environ_text = std::string(5000, 'e');
  return record;
}

// The start time has eight different bytes, so a wrong byte order cannot pass: it must travel as
// efcdab89 67452301.
PipeStatus SampleStatus() {
  PipeStatus status;
  status.start_time = 0x0123456789ABCDEF;
  status.kernel_time = 15'000'000;
  status.user_time = 1;
  status.peak_mem_kb = 2048;
  status.mem_kb = 1024;
  status.io_count = 12 * kCountScale;
  status.status_text = "STEP OK";
  status.step_rc = 4;
  status.run_mark = "+";
  status.started = 1;
  status.phase = RunnerPhase::kFinished;
  status.message = "done\r\n";
  return status;
}

// Numbers are written low byte first and texts are padded with blanks to their field width. For
// example "/work" and 251 blanks fill the 256 bytes from 236 to 492, where the next field begins.
std::vector<GoldenRecord> GoldenRecords() {
  std::vector<GoldenRecord> golden;
  golden.push_back({"start record",
                    AsString(Encode(SampleStartRecord())),
                    {{0, Hex("07000000")},
                     {4, Hex("ffffffff ffffffff ffffffff ffffffff")},
                     {20, Hex("58020000 20030000")},
                     {28, Hex("0c000000 03000000 16000000")},
                     {40, "alice" + Blanks(35)},
                     {80, Hex("00ff0203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b"
                              "1c1d1e1f 20212223 24252680")},
                     {120, "$LOCALS$" + Blanks(32)},
                     {160, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
                     {192, Blanks(32)},
                     {224, Hex("0e000000 00000000 88130000")},
                     {236, "/work" + Blanks(251)},
                     {492, "/q/run/Step3.txt" + Blanks(240)},
                     {748, "/q/$LOCALS$/alice/" + Blanks(238)},
                     {1004, "000012" + Blanks(26)},
                     {1036, Hex("04000000 01000000 00000000 09000000 feffffff")},
                     {1056, Hex("00000000 00000000")},
                     {1064, Hex("00080000 00001000 00010000 ffffffff")},
                     {1080, Hex("00000000")},
                     {1084, Hex("06")}}});
  golden.push_back(
      {"start reply",
       AsString(Encode(StepStartReply{})),
       {{0, Hex("00000000 00000000 00000000 00000000")}, {16, "Started "}, {24, Hex("00000000")}}});
  golden.push_back({"END command",
                    AsString(Encode(MakeCommand(kCommandEnd))),
                    {{0, "END "}, {4, Hex("00000000")}}});
  golden.push_back({"PRTY command",
                    AsString(Encode(MakePriorityCommand(22))),
                    {{0, "PRTY"}, {4, Hex("16000000")}}});
  golden.push_back({"final status",
                    AsString(Encode(SampleStatus())),
                    {{0, Hex("efcdab89 67452301")},
                     {8, Hex("00000000 00000000")},
                     {16, Hex("c0e1e400 00000000")},
                     {24, Hex("01000000 00000000")},
                     {32, Hex("00080000 00040000")},
                     {40, Hex("c0d40100 00000000")},
                     {48, "STEP OK "},
                     {56, Hex("00000000")},
                     {60, Hex("00000000 00000000")},
                     {68, Hex("04000000")},
                     {72, "+"},
                     {73, Hex("01 04 00")},
                     {76, Hex("06000000")}}});
  // Only three fields are set, so the zero bytes pin the defaults of the rest. The empty run mark
  // must still fill its byte, with a blank and not a zero.
  PipeStatus waiting;
  waiting.status_text = "WAIT";
  waiting.started = 1;
  waiting.phase = RunnerPhase::kPrepared;
  golden.push_back({"early status with an empty run mark",
                    AsString(Encode(waiting)),
                    {{0, std::string(48, '\0')},
                     {48, "WAIT    "},
                     {56, std::string(16, '\0')},
                     {72, " "},
                     {73, Hex("01 01 00")},
                     {76, Hex("00000000")}}});
  return golden;
}

TEST(PipeRecordsTest, EncodedRecordsMatchTheirGoldenBytes) {
  for (const GoldenRecord& record : GoldenRecords()) {
    SCOPED_TRACE(record.name);
    std::size_t expected_offset = 0;
    for (const GoldenField& field : record.fields) {
      // A gap or an overlap in the golden list stops the whole test here, since the comparisons
      // after it would look at the wrong bytes.
      ASSERT_EQ(field.offset, expected_offset) << "the golden fields must tile the record";
      EXPECT_EQ(record.encoded.substr(field.offset, field.bytes.size()), field.bytes)
          << "field at offset " << field.offset;
      expected_offset += field.bytes.size();
    }
    // Catches bytes at the end of the record that no golden field covers.
    EXPECT_EQ(expected_offset, record.encoded.size());
  }
}

TEST(PipeRecordsTest, StartRecordDecodesToTheFieldsAsTheyTravel) {
  const StepStartRecord sent = SampleStartRecord();
  const DecodedStartRecord decoded = DecodeStartRecord(Encode(sent));
  const StepStartRecord& got = decoded.record;

  EXPECT_EQ(decoded.text_lengths.command, 14);
  EXPECT_EQ(decoded.text_lengths.file_rc, 0);
  EXPECT_EQ(decoded.text_lengths.environ, 5000);
  // The record carries only the lengths of these texts, so decoding leaves them empty and returns
  // the lengths separately.
  EXPECT_TRUE(got.command_text.empty() && got.environ_text.empty());

  EXPECT_EQ(got.user_name, "alice" + Blanks(35)) << "trailing blanks stay";
  EXPECT_EQ(got.task_name, std::string(kFortyCharacterName, 32));
  EXPECT_EQ(got.sub_time, Blanks(32));
  EXPECT_EQ(got.task_id, "000012" + Blanks(26));
  EXPECT_EQ(got.password_block, SamplePasswordBlock());
  EXPECT_EQ(got.win_left, -1);
  EXPECT_EQ(got.rep_cnt, -2);
  EXPECT_EQ(got.msfs, 1048576);
  EXPECT_EQ(got.cs_time_delay, -1);
  EXPECT_EQ(got.os_kind, 6);

  // Once the texts are attached again, the decoded record encodes to the same bytes.
  StepStartRecord again = got;
  again.command_text = sent.command_text;
  again.environ_text = sent.environ_text;
  // Padding and cutting are stable: a name already cut to 32 bytes or padded with blanks encodes
  // to the same bytes again.
  EXPECT_EQ(Encode(again), Encode(sent));
}

TEST(PipeRecordsTest, StartReplyAndCommandsSurviveARoundTrip) {
  StepStartReply reply;
  // Negative values and the largest 32-bit one check that the sign and all four bytes survive.
  reply.proc_info = {1, -2, 3, 0x7fffffff};
  reply.reply_code = -5;
  const StepStartReply reply_back = DecodeStartReply(Encode(reply));
  EXPECT_EQ(reply_back.proc_info, reply.proc_info);
  EXPECT_EQ(reply_back.reply_text, "Started ");
  EXPECT_EQ(reply_back.reply_code, -5);

  const PipeCommand command_back = DecodeCommand(Encode(MakePriorityCommand(-31)));
  EXPECT_EQ(command_back.cmd, kCommandPriority);
  EXPECT_EQ(command_back.arg, -31);
}

TEST(PipeRecordsTest, StatusSurvivesARoundTrip) {
  const PipeStatus sent = SampleStatus();
  const DecodedStatus decoded = DecodeStatus(Encode(sent));
  const PipeStatus& got = decoded.status;
  EXPECT_EQ(decoded.text_len, 6);
  EXPECT_TRUE(got.message.empty());
  EXPECT_EQ(got.start_time, sent.start_time);
  EXPECT_EQ(got.kernel_time, sent.kernel_time);
  EXPECT_EQ(got.user_time, sent.user_time);
  EXPECT_EQ(got.peak_mem_kb, 2048);
  EXPECT_EQ(got.mem_kb, 1024);
  EXPECT_EQ(got.io_count, 120000);
  EXPECT_EQ(got.status_text, "STEP OK ");
  EXPECT_EQ(got.step_rc, 4);
  EXPECT_EQ(got.run_mark, "+");
  EXPECT_EQ(got.started, 1);
  EXPECT_EQ(got.phase, RunnerPhase::kFinished);

  PipeStatus again = got;
  again.message = sent.message;
  EXPECT_EQ(Encode(again), Encode(sent));
}

TEST(PipeRecordsTest, EndWordKeepsItsTrailingBlank) {
  const CommandBytes bytes = Encode(MakeCommand(kCommandEnd));
  EXPECT_EQ(bytes[3], ' ');
  const PipeCommand decoded = DecodeCommand(bytes);
  EXPECT_EQ(decoded.cmd, "END ");
  // Decoded words are compared whole, so trimming the blank would make "END" differ from
  // kCommandEnd.
  EXPECT_EQ(decoded.cmd, kCommandEnd);
}

TEST(PipeRecordsTest, EveryCommandWordHasADefinedArgument) {
  // The priority command is not in the table because its argument comes from the caller, through
  // MakePriorityCommand.
  const struct {
    std::string_view word;
    std::int32_t arg;
  } cases[] = {{kCommandStat, 0}, {kCommandEnd, 0},    {kCommandDiag, 1},       {kCommandKill, 0},
               {kCommandStop, 0}, {kCommandResume, 0}, {kCommandGetPriority, 0}};
  for (const auto& c : cases) {
    const PipeCommand command = MakeCommand(c.word);
    EXPECT_EQ(command.cmd, c.word);
    EXPECT_EQ(command.arg, c.arg) << c.word;
  }
}

TEST(PipeRecordsTest, UnknownPhaseBytesDecodeUnchanged) {
  StatusBytes bytes = Encode(PipeStatus{});
  // Byte 74 holds the phase, after the run mark at 72 and the started flag at 73.
  bytes[74] = 5;
  EXPECT_EQ(DecodeStatus(bytes).status.phase, RunnerPhase::kEnding);
  EXPECT_TRUE(IsFinishedPhase(RunnerPhase::kEnding));
  EXPECT_FALSE(IsFinishedPhase(RunnerPhase::kStepEnded));
  // No check rejects the value: 9 comes back as a phase holding 9, so code that switches on a
  // decoded phase must cope with values it does not know.
  bytes[74] = 9;
  EXPECT_EQ(static_cast<int>(DecodeStatus(bytes).status.phase), 9);
}

TEST(PipeRecordsTest, FileTimesCountHundredNanosecondsSince1601) {
  using namespace std::chrono;
  // 1601 to 1970 is 134,774 days, or 11,644,473,600 seconds, times ten million ticks a second.
  EXPECT_EQ(LocalTimeToFileTime(local_days{1970y / January / 1}), 116'444'736'000'000'000);
  EXPECT_EQ(LocalTimeToFileTime(kFileTimeEpoch), 0);

  const local_seconds moment = local_days{2024y / January / 2} + 3h + 4min + 5s;
  EXPECT_EQ(FileTimeToLocalTime(LocalTimeToFileTime(moment)), moment);
  // One tick short of the next second, the largest remainder that must still be cut and not
  // rounded up.
  EXPECT_EQ(FileTimeToLocalTime(LocalTimeToFileTime(moment) + 9'999'999), moment)
      << "parts of a second are cut";
}

}  // namespace
}  // namespace vx::protocol
