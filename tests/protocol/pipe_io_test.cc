/*
 * Sends the protocol's records and texts through real descriptors and checks what arrives at the
 * other end. Packet channels show how a writer cuts its data, while pipes show that a reader puts
 * it together again however it arrives. Where a message may be larger than the pipe, or has to
 * arrive in small pieces, a second thread writes while the test reads. Deadlines are long for
 * calls that should finish and short for those that should run out of time or must not wait for
 * more data.
 */
#include "protocol/pipe_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace vx::protocol {
namespace {

using std::chrono::milliseconds;

// Generous deadline for operations that are expected to complete.
Deadline Soon() { return DeadlineAfter(milliseconds(10000)); }

// Short deadline for operations that are expected to time out.
Deadline Shortly() { return DeadlineAfter(milliseconds(50)); }

// Two connected descriptors, closed on destruction unless closed before.
class Channel {
 public:
  static Channel Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    return Channel(fds);
  }

  // A socket pair that keeps the boundary of every write, so a test can see
  // how the writer cut its data.
  static Channel Packets() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    return Channel(fds);
  }

  // The source gives up both descriptors, so its destructor does not close them a second time.
  Channel(Channel&& other) noexcept : read_fd_(other.read_fd_), write_fd_(other.write_fd_) {
    other.read_fd_ = other.write_fd_ = -1;
  }
  ~Channel() {
    CloseReadEnd();
    CloseWriteEnd();
  }

  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  void CloseReadEnd() { Close(read_fd_); }
  void CloseWriteEnd() { Close(write_fd_); }

 private:
  explicit Channel(const int fds[2]) : read_fd_(fds[0]), write_fd_(fds[1]) {}
  // Takes the descriptor by reference and sets it to -1, so closing an end early and again in the
  // destructor is harmless. Without that, the second close could hit an unrelated descriptor that
  // had received the same number.
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  int read_fd_;
  int write_fd_;
};

// Writes the bytes one at a time, so that the reader's reads return small pieces.
void Dribble(int fd, const std::string& bytes) {
  for (char byte : bytes) {
    // A failed ASSERT leaves only this function; the calling test goes on and sees the text arrive
    // short.
    ASSERT_EQ(write(fd, &byte, 1), 1);
    std::this_thread::yield();
  }
}

// The sizes of the packets waiting on a packet channel.
std::vector<std::size_t> PacketSizes(int fd) {
  std::vector<std::size_t> sizes;
  // A packet larger than the buffer would be cut and counted too small, so this must stay well
  // above the largest piece of 4096 bytes.
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // With MSG_DONTWAIT an empty queue gives -1, which ends the loop. The write end must still be
    // open: after it closes, recv returns 0 each time and the loop would not end.
    if (n < 0) break;
    sizes.push_back(static_cast<std::size_t>(n));
  }
  return sizes;
}

// Byte i is 'a' + i % 26. Since 4096 is not a multiple of 26, a piece that is lost or repeated
// shifts the letters: Text(4097) ends in 'o', as 4096 % 26 is 14.
std::string Text(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

std::string AsString(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(PipeIoTest, TextsGoInPiecesOfAtMost4096Bytes) {
  const struct {
    std::size_t size;
    std::vector<std::size_t> pieces;
  } cases[] = {{0, {}}, {1, {1}}, {4096, {4096}}, {4097, {4096, 1}}, {8197, {4096, 4096, 5}}};
  // The packets wait in the socket, so no reading thread is needed. An empty text must send
  // nothing at all; an empty packet would show up as a size of 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Channel channel = Channel::Packets();
    ASSERT_TRUE(WriteTextPieces(channel.write_fd(), Text(c.size), Soon()).ok());
    EXPECT_EQ(PacketSizes(channel.read_fd()), c.pieces);
  }
}

TEST(PipeIoTest, StartExchangeSendsTheRecordAndOnlyTheNonEmptyTexts) {
  Channel channel = Channel::Packets();
  StepStartRecord record;
  record.command_text = Text(4097);
  record.environ_text = Text(10);
  ASSERT_TRUE(SendStartExchange(channel.write_fd(), record, Soon()).ok());
  // The 4097 bytes of command text go as 4096 and 1, the empty file_rc_text leaves no packet, and
  // the environment starts a packet of its own.
  const std::vector<std::size_t> expected = {kStartRecordSize, 4096, 1, 10};
  EXPECT_EQ(PacketSizes(channel.read_fd()), expected);
}

TEST(PipeIoTest, ReaderGetsTheSameTextHoweverTheReadsSplit) {
  const std::string text = Text(4097);
  for (bool dribble : {false, true}) {
    SCOPED_TRACE(dribble ? "one byte at a time" : "one write");
    Channel channel = Channel::Pipe();
    std::thread writer([&] {
      if (dribble) {
        Dribble(channel.write_fd(), text);
      } else {
        EXPECT_TRUE(WriteTextPieces(channel.write_fd(), text, Soon()).ok());
      }
    });
    std::string got;
    const IoStatus status = ReadTextPieces(channel.read_fd(), 4097, Soon(), &got);
    // Join before the ASSERT: returning from the test with a thread still joinable would end the
    // whole program.
    writer.join();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(got, text);
  }
}

TEST(PipeIoTest, StartExchangeArrivesWholeAtTheRunner) {
  Channel channel = Channel::Pipe();
  StepStartRecord sent;
  sent.task_id = "000012";
  // Zero, 0xFF and 0x80 show that the block travels as raw bytes and not as text.
  sent.password_block[0] = 0x00;
  sent.password_block[1] = 0xFF;
  sent.password_block[2] = 0x80;
  sent.command_text = "echo 1\r\necho 2";
  sent.file_rc_text = "+<F=run.log S=DONE R=8";
  // The literal is split because a hex escape takes in every hex digit that follows: "\x01A" would
  // be one character, not 0x01 and "A".
  sent.environ_text =
      "\x01"
      "A=1\x01"
      "B=" +
      Text(100000);  // more than a pipe holds
  // The sender needs its own thread, as it blocks on the full pipe until the reader has taken some
  // of the text.
  std::thread server(
      [&] { EXPECT_TRUE(SendStartExchange(channel.write_fd(), sent, Soon()).ok()); });
  StepStartRecord got;
  const IoStatus status = ReadStartExchange(channel.read_fd(), Soon(), &got);
  server.join();
  ASSERT_TRUE(status.ok());
  // The id is padded with blanks to its field of 32: 6 digits and 26 blanks.
  EXPECT_EQ(got.task_id, "000012" + std::string(26, ' '));
  EXPECT_EQ(got.password_block, sent.password_block);
  EXPECT_EQ(got.command_text, sent.command_text);
  EXPECT_EQ(got.file_rc_text, sent.file_rc_text);
  EXPECT_EQ(got.environ_text, sent.environ_text);
}

TEST(PipeIoTest, ReplyAndCommandsCrossThePipe) {
  Channel channel = Channel::Pipe();
  // Sending and reading in one thread works here because these short records fit in the pipe.
  ASSERT_TRUE(SendStartReply(channel.write_fd(), StepStartReply{}, Soon()).ok());
  StepStartReply reply;
  ASSERT_TRUE(ReadStartReply(channel.read_fd(), Soon(), &reply).ok());
  EXPECT_EQ(reply.reply_text, "Started ");

  ASSERT_TRUE(SendCommand(channel.write_fd(), MakeCommand(kCommandDiag), Soon()).ok());
  ASSERT_TRUE(SendCommand(channel.write_fd(), MakeCommand(kCommandEnd), Soon()).ok());
  PipeCommand command;
  ASSERT_TRUE(ReadCommand(channel.read_fd(), Soon(), &command).ok());
  EXPECT_EQ(command.cmd, "DIAG");
  EXPECT_EQ(command.arg, 1);
  ASSERT_TRUE(ReadCommand(channel.read_fd(), Soon(), &command).ok());
  // Commands are four characters wide, so "END" comes back with a blank.
  EXPECT_EQ(command.cmd, "END ");
  EXPECT_EQ(command.arg, 0);
}

TEST(PipeIoTest, StatusWithoutTextEmptiesTheMessageOfTheAnswerBefore) {
  Channel channel = Channel::Pipe();
  PipeStatus final_status;
  final_status.phase = RunnerPhase::kFinished;
  final_status.message = Text(5000);
  PipeStatus plain;
  plain.phase = RunnerPhase::kStepRunning;
  std::thread runner([&] {
    EXPECT_TRUE(SendStatus(channel.write_fd(), final_status, Soon()).ok());
    EXPECT_TRUE(SendStatus(channel.write_fd(), plain, Soon()).ok());
  });
  // The same object takes both answers, so a message left from the first would still be there
  // after the second.
  PipeStatus got;
  EXPECT_TRUE(ReadStatus(channel.read_fd(), Soon(), &got).ok());
  EXPECT_EQ(got.message, final_status.message);
  EXPECT_TRUE(ReadStatus(channel.read_fd(), Soon(), &got).ok());
  runner.join();
  EXPECT_EQ(got.phase, RunnerPhase::kStepRunning);
  EXPECT_EQ(got.message, "");
}

TEST(PipeIoTest, StatusDribbledByteByByteArrivesWhole) {
  Channel channel = Channel::Pipe();
  PipeStatus sent;
  sent.status_text = "STEP OK";
  sent.phase = RunnerPhase::kEnding;
  sent.message = Text(4097);
  // Builds by hand what goes over the pipe, the fixed record followed directly by the text, so
  // that it can be sent byte by byte.
  const std::string wire = AsString(Encode(sent)) + sent.message;
  std::thread runner([&] { Dribble(channel.write_fd(), wire); });
  PipeStatus got;
  const IoStatus status = ReadStatus(channel.read_fd(), Soon(), &got);
  runner.join();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(got.status_text, "STEP OK ");
  EXPECT_EQ(got.message, sent.message);
}

TEST(PipeIoTest, NegativeTextLengthReadsNoMessage) {
  Channel channel = Channel::Pipe();
  StatusBytes bytes = Encode(PipeStatus{});
  // Bytes 76 to 79 of the record hold the text length, lowest byte first.
  bytes[76] = bytes[77] = bytes[78] = bytes[79] = 0xFF;  // -1
  ASSERT_TRUE(WriteAll(channel.write_fd(), bytes, Soon()).ok());
  PipeStatus got;
  // Nothing follows the record, so an attempt to read a text would run into the short deadline and
  // fail.
  EXPECT_TRUE(ReadStatus(channel.read_fd(), Shortly(), &got).ok());
  EXPECT_EQ(got.message, "");
}

TEST(PipeIoTest, ForgedHugeTextLengthIsRefusedWithoutReading) {
  Channel channel = Channel::Pipe();
  PipeStatus forged;
  forged.phase = RunnerPhase::kFinished;
  StatusBytes bytes = Encode(forged);
  bytes[76] = bytes[77] = bytes[78] = 0xFF;
  bytes[79] = 0x7F;  // 2 GiB - 1
  ASSERT_TRUE(WriteAll(channel.write_fd(), bytes, Soon()).ok());
  ASSERT_TRUE(WriteTextPieces(channel.write_fd(), "rest", Soon()).ok());

  PipeStatus got;
  // The fixed fields are filled in although the text is refused. The four bytes sent after the
  // record are still in the pipe, which shows that none of the text was consumed.
  EXPECT_EQ(ReadStatus(channel.read_fd(), Soon(), &got).code, IoStatus::kTooLong);
  EXPECT_EQ(got.phase, RunnerPhase::kFinished);
  std::string rest;
  ASSERT_TRUE(ReadTextPieces(channel.read_fd(), 4, Soon(), &rest).ok());
  EXPECT_EQ(rest, "rest");
}

TEST(PipeIoTest, OversizedMessageIsCutToTheLimitKeepingItsEnd) {
  Channel channel = Channel::Pipe();
  PipeStatus status;
  // This is 19 bytes over the limit. The 28 bytes of the notice, line end included, count towards
  // the limit too, so that much less of the text itself fits.
  status.message = Text(kMaxStatusMessageSize + 10) + "LAST LINE";
  std::thread runner([&] { EXPECT_TRUE(SendStatus(channel.write_fd(), status, Soon()).ok()); });
  PipeStatus got;
  EXPECT_TRUE(ReadStatus(channel.read_fd(), Soon(), &got).ok());
  runner.join();
  EXPECT_EQ(got.message.size(), static_cast<std::size_t>(kMaxStatusMessageSize));
  EXPECT_EQ(got.message.rfind("[... earlier text cut ...]\r\n", 0), 0u);
  EXPECT_EQ(got.message.substr(got.message.size() - 9), "LAST LINE");

  // The threads use status by reference, so it may change only after the first one has been
  // joined.
  status.message = Text(kMaxStatusMessageSize);
  std::thread exact([&] { EXPECT_TRUE(SendStatus(channel.write_fd(), status, Soon()).ok()); });
  EXPECT_TRUE(ReadStatus(channel.read_fd(), Soon(), &got).ok());
  exact.join();
  EXPECT_EQ(got.message, status.message) << "a message at the limit travels whole";
}

TEST(PipeIoTest, ReadsTimeOutAtTheirDeadline) {
  Channel channel = Channel::Pipe();
  PipeStatus status;
  // The write end is still open, so an empty pipe counts as a timeout and not as closed.
  EXPECT_EQ(ReadStatus(channel.read_fd(), Shortly(), &status).code, IoStatus::kTimeout);

  ASSERT_EQ(write(channel.write_fd(), "STA", 3), 3);  // part of a command only
  PipeCommand command;
  EXPECT_EQ(ReadCommand(channel.read_fd(), Shortly(), &command).code, IoStatus::kTimeout);
  EXPECT_EQ(command.cmd, "") << "no half-read command is handed out";
}

TEST(PipeIoTest, AClosedOtherEndIsReportedAsClosed) {
  {
    Channel channel = Channel::Pipe();
    channel.CloseWriteEnd();
    PipeStatus status;
    EXPECT_EQ(ReadStatus(channel.read_fd(), Soon(), &status).code, IoStatus::kClosed);
  }
  {
    Channel channel = Channel::Pipe();
    // Ten bytes are fewer than a status record, whose length field alone ends at byte 80.
    ASSERT_EQ(write(channel.write_fd(), "1234567890", 10), 10);
    channel.CloseWriteEnd();
    PipeStatus status;
    status.message = "left over";
    EXPECT_EQ(ReadStatus(channel.read_fd(), Soon(), &status).code, IoStatus::kClosed)
        << "a record cut short";
    // The old message is cleared even when the read fails.
    EXPECT_EQ(status.message, "");
  }
  {
    // Without protection the write would end the test program with SIGPIPE.
    Channel channel = Channel::Pipe();
    channel.CloseReadEnd();
    EXPECT_EQ(SendCommand(channel.write_fd(), MakeCommand(kCommandStat), Soon()).code,
              IoStatus::kClosed);
    StepStartRecord record;
    record.command_text = "x";
    EXPECT_EQ(SendStartExchange(channel.write_fd(), record, Soon()).code, IoStatus::kClosed);
  }
}

TEST(PipeIoTest, FailingSystemCallReportsItsErrno) {
  const int write_only = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  PipeCommand command;
  // The descriptor is open for writing only, so reading from it fails with EBADF. The status keeps
  // its own copy of the error, which the close below cannot change.
  const IoStatus status = ReadCommand(write_only, Soon(), &command);
  close(write_only);
  EXPECT_EQ(status.code, IoStatus::kError);
  EXPECT_EQ(status.err, EBADF);
}

}  // namespace
}  // namespace vx::protocol
