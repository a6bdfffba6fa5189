// Moving the pipe records and their texts between the server and a runner
// over POSIX pipe descriptors. Every wait has a deadline, every failure comes
// back as a value, and a write to a pipe whose reader has gone reports
// kClosed instead of killing the process with SIGPIPE.
//
// After any failure other than a clean kOk the two sides may be out of step
// (part of a record can have been taken), so the caller closes the link.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/pipe_records.h"

namespace vx::protocol {

// Outcome of a pipe operation.
struct IoStatus {
  enum Code {
    kOk,       // everything was moved
    kTimeout,  // the deadline passed first
    kClosed,   // the other side closed its end
    kError,    // a system call failed; err holds its errno
    kTooLong,  // a length beyond what the link accepts; nothing was moved for it
  };
  Code code = kOk;
  int err = 0;

  bool ok() const { return code == kOk; }
};

// The moment by which a pipe operation has to be done.
using Deadline = std::chrono::steady_clock::time_point;

// The deadline that lies the given time from now.
Deadline DeadlineAfter(std::chrono::milliseconds timeout);

// Writes every byte, in writes of at most 4096 bytes.
IoStatus WriteAll(int fd, std::span<const std::uint8_t> bytes, Deadline deadline);
// Fills out completely, whatever sizes the single reads return.
IoStatus ReadExact(int fd, std::span<std::uint8_t> out, Deadline deadline);

// Writes a text in pieces of 4096 bytes and a last piece with the rest;
// an empty text writes nothing.
IoStatus WriteTextPieces(int fd, std::string_view text, Deadline deadline);
// Reads a text of length bytes in pieces of at most 4096 bytes; a length of
// 0 or less reads nothing. The text is empty unless the result is kOk.
IoStatus ReadTextPieces(int fd, std::int32_t length, Deadline deadline, std::string* text);

// Server side of the start: the record, whose text lengths are the texts'
// byte counts, then each non-empty text. kTooLong, before anything is
// written, for a text that a 32-bit length cannot announce.
IoStatus SendStartExchange(int fd, const StepStartRecord& record, Deadline deadline);
// Runner side of the start: the record and every text it announces, all by
// the one deadline; the record is reset unless the result is kOk, and no
// copy of the password block is left behind but the one in *record.
IoStatus ReadStartExchange(int fd, Deadline deadline, StepStartRecord* record);

// Writes the runner's start reply.
IoStatus SendStartReply(int fd, const StepStartReply& reply, Deadline deadline);
// Reads the runner's start reply; the reply is reset unless the result is kOk.
IoStatus ReadStartReply(int fd, Deadline deadline, StepStartReply* reply);

// Writes one command.
IoStatus SendCommand(int fd, const PipeCommand& command, Deadline deadline);
// Reads one command; the command is reset unless the result is kOk.
IoStatus ReadCommand(int fd, Deadline deadline, PipeCommand* command);

// The status as it may travel: a message above kMaxStatusMessageSize is cut
// to its end (the latest and most telling lines) behind a note, since every
// command gets its one answer.
PipeStatus FitStatusMessage(PipeStatus status);
// Writes FitStatusMessage(status) and then its message when that is not empty.
IoStatus SendStatus(int fd, const PipeStatus& status, Deadline deadline);
// Reads a status and the message it announces; a length of 0 or less gives an
// empty message. A length above kMaxStatusMessageSize gives kTooLong with the
// status fields filled and no message read. On other failures the status is
// reset, so no value of an earlier answer survives.
IoStatus ReadStatus(int fd, Deadline deadline, PipeStatus* status);

}  // namespace vx::protocol
