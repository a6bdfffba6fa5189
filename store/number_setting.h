// A whole-number setting read into its type. A text that is no such number
// keeps its conversion error, raised only where the value is used, so that a
// bad setting fails exactly the work that uses it, and only that.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "store/vx_error.h"

namespace vx {

template <typename T>
class NumberSetting {
 public:
  // A setting that holds value; implicit, so that a default reads as a number.
  NumberSetting(T value) : value_(value) {}

  // The setting read from text with convert (ToInt32, ToByte, ...); the
  // VxError convert raises is kept.
  static NumberSetting Read(std::string_view text, T (*convert)(std::string_view)) {
    try {
      return NumberSetting(convert(text));
    } catch (const VxError& error) {
      NumberSetting setting(T{});
      setting.error_ = error;
      return setting;
    }
  }

  // The value; raises the kept VxError when the text was no such number.
  T value() const {
    if (error_) throw *error_;
    return value_;
  }

 private:
  T value_;
  std::optional<VxError> error_;
};

}  // namespace vx
