// A printer source with a fixed list, for tests of the printers list and of
// the commands that write it.
#pragma once

#include <utility>
#include <vector>

#include "runner/printers_list.h"

namespace vx::testing {

class FakePrinterSource final : public runner::PrinterSource {
 public:
  FakePrinterSource() = default;
  explicit FakePrinterSource(std::vector<runner::PrinterInfo> printers)
      : printers_(std::move(printers)) {}

  std::vector<runner::PrinterInfo> Printers() override {
    ++calls_;
    return printers_;
  }

  // Replaces the list that later calls return.
  void set_printers(std::vector<runner::PrinterInfo> printers) { printers_ = std::move(printers); }
  // How often the list was asked for.
  int calls() const { return calls_; }

 private:
  std::vector<runner::PrinterInfo> printers_;
  int calls_ = 0;
};

}  // namespace vx::testing
