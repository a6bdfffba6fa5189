// The printers list of the /VxP command: the installed printers the runner
// can open, one entry each with its place, its note and its name, shown on
// the console and kept in the run folder as Printers.txt for later steps.
// The printers come from a PrinterSource: the print server (CUPS) in the
// runner, a fixed list in tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/run_state.h"

namespace vx::runner {

// The file in the run folder that keeps the list.
inline constexpr std::string_view kPrintersFileName = "Printers.txt";

// The start of every list; a list with no printer is this text alone.
inline constexpr std::string_view kPrintersHeader = "Printing Off: ";

// One installed printer as the print system describes it.
struct PrinterInfo {
  std::string name;         // the name it is installed under
  std::string driver;       // the driver name (make and model)
  std::string port;         // where it prints to, without any user:password@
  std::string description;  // "name,driver,location"
  std::string comment;      // the printer's comment; empty when it has none
  bool can_open = true;     // false: the print system would not open it
};

// Where the installed printers come from.
class PrinterSource {
 public:
  virtual ~PrinterSource() = default;
  // The installed printers in the print system's order.
  virtual std::vector<PrinterInfo> Printers() = 0;
};

// The print server reached through libcups (CUPS_SERVER, else the system's
// default): its queues by name, without lpoptions instances and temporary
// queues; a queue whose details the server will not give cannot be opened.
// No server gives no printers, and neither does a missing libcups, which is
// loaded on the first list asked for.
class CupsPrinterSource final : public PrinterSource {
 public:
  std::vector<PrinterInfo> Printers() override;
};

// The list text: kPrintersHeader, then CR LF + place + "/" + note +
// separator + name for every printer that can be opened.
std::string ListPrinters(PrinterSource& source);

// Builds the list and writes it with CR LF as Printers.txt into the run
// folder, under the task's file identity, through a temporary file and a
// rename and never through a link. The list is returned also when the file
// could not be written.
std::string WritePrintersFile(const RunState& state, PrinterSource& source);

// The URI without the user information ("user:password@") of its authority.
std::string WithoutUserInfo(std::string uri);

// The text of a C string from the print system: all of it up to its NUL,
// empty for a null pointer.
std::string CStringToText(const char* text);

}  // namespace vx::runner
