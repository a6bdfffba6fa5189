/*
 * Moves fixed-size records, and the variable-length texts behind some of them, over a pipe.
 * WriteAll and ReadExact do the work by alternating a poll with one write or read until the count
 * is reached. The other functions pair up: one side encodes and writes a record, the other reads
 * the same number of bytes, decodes them and then reads the texts whose lengths were announced.
 * One absolute deadline is handed down through all steps of an operation, so they share the time.
 * Nothing in the stream marks where a record begins, so both sides must make matching calls in the
 * same order.
 */
#include "protocol/pipe_io.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

namespace vx::protocol {
namespace {

IoStatus Ok() { return {IoStatus::kOk, 0}; }
IoStatus Timeout() { return {IoStatus::kTimeout, 0}; }
IoStatus Closed() { return {IoStatus::kClosed, 0}; }
IoStatus TooLong() { return {IoStatus::kTooLong, 0}; }
IoStatus Error(int err) { return {IoStatus::kError, err}; }

// Milliseconds for poll(2) until the deadline, rounded up so that a wait that
// runs out really has reached the deadline; 0 once it has passed.
int PollTimeoutMs(Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // INT_MAX milliseconds are about 24.8 days. A deadline further away is reached in several rounds
  // of WaitReady's loop.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until the descriptor is ready for the events, has hung up or failed;
// the following read or write tells which.
IoStatus WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, PollTimeoutMs(deadline));
    // Hang-up and error count as ready here. A descriptor that is not open shows up as POLLNVAL
    // and is reported as EBADF without trying the transfer.
    if (ready > 0) return (entry.revents & POLLNVAL) ? Error(EBADF) : Ok();
    if (ready == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return Timeout();
      continue;  // a wait longer than poll can express
    }
    // After a signal the loop computes the timeout afresh from the deadline, so repeated
    // interruptions do not lengthen the wait.
    if (errno != EINTR) return Error(errno);
  }
}

// Keeps SIGPIPE from the calling thread while it writes, so that a reader
// that has gone away shows up as EPIPE instead of ending the process.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Has to be asked before the write: standard signals do not queue, so an earlier pending
    // SIGPIPE and a new one could not be told apart afterwards.
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &saved_mask_);
  }
  // Puts back the whole earlier mask, so a caller that had SIGPIPE blocked keeps it blocked. A
  // SIGPIPE still pending may be delivered at this point, which is why DiscardRaised has to run
  // first.
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // Takes back the SIGPIPE that a failed write raised, unless one was already
  // pending for someone else before.
  void DiscardRaised() {
    if (already_pending_) return;
    const timespec no_wait{0, 0};
    // With a zero timeout this only collects a signal that is already pending. If there is none,
    // it fails with EAGAIN and the loop ends.
    while (sigtimedwait(&sigpipe_, nullptr, &no_wait) == -1 && errno == EINTR) {
    }
  }

 private:
  sigset_t sigpipe_;
  sigset_t saved_mask_;
  bool already_pending_ = false;
};

// A pipe write of up to PIPE_BUF bytes after poll reported room never blocks.
constexpr std::size_t kLargestNonBlockingWrite = std::min<std::size_t>(PIPE_BUF, kTextPieceSize);

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void WipePasswordBlock(StepStartRecord* record) {
  // A plain memset could be optimised away when the record is not read again; explicit_bzero is
  // not.
  explicit_bzero(record->password_block.data(), record->password_block.size());
}

// Tests beforehand what TextLength would throw std::length_error for, so that SendStartExchange
// can return kTooLong as a value.
bool FitsLengthField(const std::string& text) {
  return text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

}  // namespace

Deadline DeadlineAfter(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

IoStatus WriteAll(int fd, std::span<const std::uint8_t> bytes, Deadline deadline) {
  SigpipeBlock sigpipe_block;
  std::size_t sent = 0;
  // An empty span skips the loop and gives kOk without a poll, even when the deadline has passed.
  while (sent < bytes.size()) {
    const IoStatus ready = WaitReady(fd, POLLOUT, deadline);
    if (!ready.ok()) return ready;
    const std::size_t chunk = std::min(bytes.size() - sent, kLargestNonBlockingWrite);
    const ssize_t written = write(fd, bytes.data() + sent, chunk);
    if (written >= 0) {
      sent += static_cast<std::size_t>(written);
    } else if (errno == EPIPE) {
      sigpipe_block.DiscardRaised();
      return Closed();
    } else if (errno != EINTR && errno != EAGAIN) {
      // EINTR and EAGAIN do not get here; they lead to another poll against the same deadline,
      // with sent unchanged.
      return Error(errno);
    }
  }
  return Ok();
}

IoStatus ReadExact(int fd, std::span<std::uint8_t> out, Deadline deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    const IoStatus ready = WaitReady(fd, POLLIN, deadline);
    if (!ready.ok()) return ready;
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // End of file before the count is reached is kClosed, also in the middle of a record. The
      // bytes read so far stay in out.
      return Closed();
    } else if (errno != EINTR && errno != EAGAIN) {
      return Error(errno);
    }
  }
  return Ok();
}

IoStatus WriteTextPieces(int fd, std::string_view text, Deadline deadline) {
  // A text of 10000 bytes goes out as pieces of 4096, 4096 and 1808; substr shortens the last one
  // by itself.
  for (std::size_t pos = 0; pos < text.size(); pos += kTextPieceSize) {
    const IoStatus status = WriteAll(fd, AsBytes(text.substr(pos, kTextPieceSize)), deadline);
    if (!status.ok()) return status;
  }
  return Ok();
}

IoStatus ReadTextPieces(int fd, std::int32_t length, Deadline deadline, std::string* text) {
  text->clear();
  const std::size_t total = length > 0 ? static_cast<std::size_t>(length) : 0;
  // The text grows one piece at a time, so a false length costs no more
  // memory than the bytes that really arrive.
  while (text->size() < total) {
    const std::size_t start = text->size();
    const std::size_t piece = std::min(total - start, kTextPieceSize);
    // Resizing may move the buffer, so the target address is taken from text->data() only after
    // this.
    text->resize(start + piece);
    const IoStatus status =
        ReadExact(fd, {reinterpret_cast<std::uint8_t*>(text->data()) + start, piece}, deadline);
    if (!status.ok()) {
      text->clear();
      return status;
    }
  }
  return Ok();
}

IoStatus SendStartExchange(int fd, const StepStartRecord& record, Deadline deadline) {
  if (!FitsLengthField(record.command_text) || !FitsLengthField(record.file_rc_text) ||
      !FitsLengthField(record.environ_text)) {
    return TooLong();
  }
  StartRecordBytes bytes = Encode(record);
  const IoStatus status = WriteAll(fd, bytes, deadline);
  // Done before the status is looked at, so that the early return after a failed write does not
  // skip it.
  explicit_bzero(bytes.data(), bytes.size());  // it holds the password block
  if (!status.ok()) return status;
  // The order has to match the texts array in ReadStartExchange; the reader tells the texts apart
  // by position alone.
  for (const std::string* text :
       {&record.command_text, &record.file_rc_text, &record.environ_text}) {
    const IoStatus text_status = WriteTextPieces(fd, *text, deadline);
    if (!text_status.ok()) return text_status;
  }
  return Ok();
}

IoStatus ReadStartExchange(int fd, Deadline deadline, StepStartRecord* record) {
  *record = StepStartRecord{};
  StartRecordBytes bytes{};
  const IoStatus status = ReadExact(fd, bytes, deadline);
  DecodedStartRecord decoded;
  if (status.ok()) decoded = DecodeStartRecord(bytes);
  explicit_bzero(bytes.data(), bytes.size());  // it holds the password block
  if (!status.ok()) return status;
  // The pointers lead into the local record, so the caller's record stays in its reset state until
  // the last text has arrived.
  const std::pair<std::int32_t, std::string*> texts[] = {
      {decoded.text_lengths.command, &decoded.record.command_text},
      {decoded.text_lengths.file_rc, &decoded.record.file_rc_text},
      {decoded.text_lengths.environ, &decoded.record.environ_text},
  };
  for (const auto& [length, text] : texts) {
    const IoStatus text_status = ReadTextPieces(fd, length, deadline, text);
    if (!text_status.ok()) {
      WipePasswordBlock(&decoded.record);
      return text_status;
    }
  }
  *record = std::move(decoded.record);
  WipePasswordBlock(&decoded.record);  // a moved array is a copy
  return Ok();
}

IoStatus SendStartReply(int fd, const StepStartReply& reply, Deadline deadline) {
  return WriteAll(fd, Encode(reply), deadline);
}

IoStatus ReadStartReply(int fd, Deadline deadline, StepStartReply* reply) {
  StartReplyBytes bytes;
  const IoStatus status = ReadExact(fd, bytes, deadline);
  *reply = status.ok() ? DecodeStartReply(bytes) : StepStartReply{};
  return status;
}

IoStatus SendCommand(int fd, const PipeCommand& command, Deadline deadline) {
  return WriteAll(fd, Encode(command), deadline);
}

IoStatus ReadCommand(int fd, Deadline deadline, PipeCommand* command) {
  CommandBytes bytes;
  const IoStatus status = ReadExact(fd, bytes, deadline);
  *command = status.ok() ? DecodeCommand(bytes) : PipeCommand{};
  return status;
}

PipeStatus FitStatusMessage(PipeStatus status) {
  const std::size_t limit = static_cast<std::size_t>(kMaxStatusMessageSize);
  if (status.message.size() > limit) {
    static constexpr std::string_view kCutNote = "[... earlier text cut ...]\r\n";
    // The note is 28 bytes long and counts towards the limit: the last limit - 28 bytes of the
    // message are kept, and the result is exactly limit bytes long. The cut falls at a byte count,
    // not at the start of a line.
    status.message = std::string(kCutNote) +
                     status.message.substr(status.message.size() - (limit - kCutNote.size()));
  }
  return status;
}

IoStatus SendStatus(int fd, const PipeStatus& status, Deadline deadline) {
  if (status.message.size() > static_cast<std::size_t>(kMaxStatusMessageSize)) {
    // Cutting must come before Encode, which takes the announced length from the message. The call
    // nests only once, because a fitted message is no longer above the limit.
    return SendStatus(fd, FitStatusMessage(status), deadline);
  }
  const IoStatus record_status = WriteAll(fd, Encode(status), deadline);
  if (!record_status.ok()) return record_status;
  return WriteTextPieces(fd, status.message, deadline);
}

IoStatus ReadStatus(int fd, Deadline deadline, PipeStatus* status) {
  *status = PipeStatus{};
  StatusBytes bytes;
  const IoStatus record_status = ReadExact(fd, bytes, deadline);
  if (!record_status.ok()) return record_status;
  DecodedStatus decoded = DecodeStatus(bytes);
  *status = std::move(decoded.status);
  // The announced text is still in the pipe at this return, so another read on the link would take
  // its bytes for a record.
  if (decoded.text_len > kMaxStatusMessageSize) return TooLong();
  const IoStatus text_status = ReadTextPieces(fd, decoded.text_len, deadline, &status->message);
  if (!text_status.ok()) *status = PipeStatus{};
  return text_status;
}

}  // namespace vx::protocol
