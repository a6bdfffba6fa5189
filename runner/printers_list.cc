#include "runner/printers_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/cups_library.h"
#include "platform/fd_write.h"
#include "platform/file_identity.h"
#include "platform/owned_fd.h"
#include "runner/global_parameters.h"
#include "runner/task_files.h"

namespace vx::runner {
namespace {

// The printer's place, from its description "name,driver,location": the
// text after the last comma when it has at least 2 characters, else the
// text between the first two commas, or before the only one; without a
// comma the whole description. The driver name stands in for an empty place.
std::string PlaceOf(const PrinterInfo& printer) {
  const std::string_view description = printer.description;
  std::string_view place = description;
  const std::size_t last = description.rfind(',');
  if (last != std::string_view::npos) {
    const std::size_t first = description.find(',');
    const std::size_t second = description.find(',', first + 1);
    if (description.size() - last - 1 >= 2) {
      place = description.substr(last + 1);
    } else if (second == std::string_view::npos) {
      place = description.substr(0, first);
    } else {
      place = description.substr(first + 1, second - first - 1);
    }
  }
  return place.empty() ? printer.driver : std::string(place);
}

// CR LF, place, "/", note and separator (the comment and ": ", else the
// port and a blank), the printer's name.
std::string EntryOf(const PrinterInfo& printer) {
  const std::string note = printer.comment.empty() ? printer.port + " " : printer.comment + ": ";
  return "\r\n" + PlaceOf(printer) + "/" + note + printer.name;
}

std::string OptionOf(const CupsCalls& cups, const cups_dest_t& dest, const char* name) {
  return CStringToText(cups.cupsGetOption(name, dest.num_options, dest.options));
}

bool IsDiscovered(const CupsCalls& cups, const cups_dest_t& dest) {
  const unsigned long type =
      std::strtoul(OptionOf(cups, dest, "printer-type").c_str(), nullptr, 10);
  return (type & CUPS_PRINTER_DISCOVERED) != 0;
}

PrinterInfo InfoOf(const CupsCalls& cups, cups_dest_t& dest) {
  PrinterInfo printer;
  printer.name = CStringToText(dest.name);
  printer.driver = OptionOf(cups, dest, "printer-make-and-model");
  // The server hides a password of the port already; a secret must never
  // reach the task's files, whatever server answers.
  printer.port = WithoutUserInfo(OptionOf(cups, dest, "device-uri"));
  printer.description =
      printer.name + "," + printer.driver + "," + OptionOf(cups, dest, "printer-location");
  // The server fills in the queue's name when no description was given.
  printer.comment = OptionOf(cups, dest, "printer-info");
  if (printer.comment == printer.name) printer.comment.clear();
  cups_dinfo_t* details = cups.cupsCopyDestInfo(CUPS_HTTP_DEFAULT, &dest);
  printer.can_open = details != nullptr;
  if (details != nullptr) cups.cupsFreeDestInfo(details);
  return printer;
}

// Writes text as the run folder's Printers.txt with the calling thread's
// file identity: a fresh temporary file renamed over the old list, so a
// link planted under either name is replaced, never followed.
bool WriteListFile(const RunState& state, std::string_view text) {
  const OwnedFd folder(OpenRunFolder(state));
  if (!folder) return false;
  const std::string target(kPrintersFileName);
  const std::string temporary = ".vxprinters-" + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(folder.get(), temporary.c_str(), 0);  // left by a crashed runner of this pid
  OwnedFd file(::openat(folder.get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return false;
  const bool written =
      WriteAllToFd(file.get(), text) == 0 && ::fsync(file.get()) == 0 &&
      ::close(file.release()) == 0 &&
      ::renameat(folder.get(), temporary.c_str(), folder.get(), target.c_str()) == 0;
  if (!written) ::unlinkat(folder.get(), temporary.c_str(), 0);
  return written;
}

}  // namespace

std::vector<PrinterInfo> CupsPrinterSource::Printers() {
  // Without the print server's library there is no server to ask.
  const CupsCalls* library = CupsLibrary();
  if (library == nullptr) return {};
  const CupsCalls& cups = *library;
  cups_dest_t* dests = nullptr;
  const int count = cups.cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::vector<PrinterInfo> printers;
  for (int i = 0; i < count; ++i) {
    cups_dest_t& dest = dests[i];
    // An instance is a set of saved options for a queue, not a printer.
    if (dest.instance != nullptr) continue;
    // A temporary queue, or a printer found on the network by libcups
    // itself, is not installed.
    if (OptionOf(cups, dest, "printer-is-temporary") == "true" || IsDiscovered(cups, dest)) {
      continue;
    }
    printers.push_back(InfoOf(cups, dest));
  }
  cups.cupsFreeDests(count, dests);
  return printers;
}

std::string ListPrinters(PrinterSource& source) {
  std::string list(kPrintersHeader);
  for (const PrinterInfo& printer : source.Printers()) {
    if (printer.can_open) list += EntryOf(printer);
  }
  return list;
}

std::string WritePrintersFile(const RunState& state, PrinterSource& source) {
  const std::string list = ListPrinters(source);
  FileIdentity identity = TaskFileIdentity(state);
  const ScopedFileIdentity as_task(identity.uid, identity.gid, std::move(identity.groups));
  // Without the task's identity the file stays unwritten, like any other
  // file error; the list itself is still the answer.
  if (as_task.ok()) WriteListFile(state, list + "\r\n");
  return list;
}

std::string WithoutUserInfo(std::string uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return uri;
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(uri.find_first_of("/?#", authority), uri.size());
  const std::size_t at =
      std::string_view(uri).substr(authority, authority_end - authority).rfind('@');
  if (at != std::string_view::npos) uri.erase(authority, at + 1);
  return uri;
}

std::string CStringToText(const char* text) { return text == nullptr ? "" : std::string(text); }

}  // namespace vx::runner
