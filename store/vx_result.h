// A value, or the VxError that kept it from being made: how a module of the
// store or the engine hands a fault back to a caller in another module,
// which reports it where its log line or box is written.
#pragma once

#include <optional>
#include <utility>

#include "store/vx_error.h"

namespace vx {

template <typename T>
class VxResult {
 public:
  VxResult(T value) : value_(std::move(value)) {}        // NOLINT: implicit by design
  VxResult(VxError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  // True when the value is there.
  bool ok() const { return value_.has_value(); }
  // The value; only when ok().
  const T& value() const { return *value_; }
  // The fault; only when !ok().
  const VxError& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<VxError> error_;
};

}  // namespace vx
