// The one error type of the task store and the engine: a number, the source
// that raised it and a description that handlers report to the log or user.
#pragma once

#include <stdexcept>
#include <string>

namespace vx {

// Error numbers appear in logged texts, which tools may match: they never change.
enum ErrorNumber : int {
  kErrInvalidArgument = 5,
  kErrOverflow = 6,
  kErrTypeMismatch = 13,
  kErrBadFileNumber = 52,
  kErrFileNotFound = 53,
  kErrBadFileMode = 54,
  kErrDeviceIo = 57,
  kErrDiskFull = 61,
  kErrInputPastEnd = 62,
  kErrPathFileAccess = 75,
  kErrInvalidPropertyValue = 380,
  kErrIndexOutOfBounds = 35600,
  kErrElementNotFound = 35601,
  kErrKeyNotUnique = 35602,
};

class VxError : public std::runtime_error {
 public:
  VxError(int number, std::string source, std::string description)
      : std::runtime_error(description),
        number_(number),
        source_(std::move(source)),
        description_(std::move(description)) {}

  // The error's number (5 invalid data, 6 overflow, 13 type mismatch, ...).
  int number() const { return number_; }
  // The operation that raised it.
  const std::string& source() const { return source_; }
  // The text that handlers report.
  const std::string& description() const { return description_; }

 private:
  int number_;
  std::string source_;
  std::string description_;
};

// Raises the type-mismatch error (13) for a text that is not the number or date asked for.
[[noreturn]] inline void ThrowTypeMismatch(const std::string& source) {
  throw VxError(kErrTypeMismatch, source, "Type mismatch");
}

// Raises the overflow error (6) for a value outside its integer range.
[[noreturn]] inline void ThrowOverflow(const std::string& source) {
  throw VxError(kErrOverflow, source, "Overflow");
}

}  // namespace vx
