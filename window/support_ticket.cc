/*
 * Turns the answers into the ticket's text, or into a single refusal, and writes a finished ticket
 * to disk. BuildTroubleTicket touches no control: it checks in a fixed order, stops at the first
 * failure and returns the message, the icon and the field to go to, which the caller acts on.
 * Saving goes through WriteTicketFile, which leaves the work to ReplaceFile and shows the reason
 * if that fails. ReplaceFile prepares a complete temporary file and renames it into place, so a
 * failed attempt leaves an existing file as it was.
 */
#include "window/support_ticket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/server_start.h"
#include "platform/fd_write.h"
#include "platform/path.h"
#include "platform/utf8_length.h"
#include "store/settings.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx::window {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kTicketOpening = ">> Velmora Trouble Ticket <<";
constexpr std::string_view kTicketClosing = "<< Velmora Trouble Ticket >>";

constexpr std::string_view kEmailRefusal =
    "Please enter your e-mail where do you want to recive our reply.";
constexpr std::string_view kCountsRefusal = "You have to enter at least one server or workstation.";
constexpr std::string_view kSystemsRefusal = "You have to enter at least one operating system.";
constexpr std::string_view kDescriptionRefusal = "Please describe your problem.";
constexpr std::string_view kTicketError = "There was an error creating Trouble Ticket.";
constexpr std::string_view kWriteError = "Cannot write your Trouble Ticket to file: ";

constexpr std::size_t kMinEmailLength = 3;
constexpr std::size_t kMinDescriptionLength = 20;

// How the operator is asked to keep the ticket and where to send it.
constexpr std::string_view kKeepAsItIs = "Please do not change it and leave it as it is.";
constexpr std::string_view kAddressInTicket =
    "The destination e-mail address is also in the first line of Trouble Ticket.";

TicketResult Refusal(std::string_view message, TicketFocus focus) {
  return {"", std::string(message), MessageIcon::kExclamation, focus};
}

bool AnyTicked(const auto& boxes) {
  for (const bool ticked : boxes) {
    if (ticked) return true;
  }
  return false;
}

// The permission bits the ticket gets: a replaced file's own (without the
// set-id and sticky bits, which a text file has no use for), else what a new
// file gets under the process's umask.
mode_t TicketMode(const struct stat* old_file) {
  if (old_file != nullptr) return old_file->st_mode & 0777;
  // The mask can be read only by setting it, so it is set to 0 and put back at once. A mask of 022
  // gives a new file 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Writes the file whole in path's folder and renames it over path; "" when
// done, otherwise what failed with the system's reason.
std::string ReplaceFile(const std::string& path, std::string_view bytes) {
  struct stat old_status;
  // lstat does not follow a symbolic link, so a link at path does not count as a file to replace,
  // and the rename puts the ticket in place of the link and leaves its target alone. old_status is
  // filled only when the call succeeds, so it may be read only when replaces is true.
  const bool replaces = ::lstat(path.c_str(), &old_status) == 0 && S_ISREG(old_status.st_mode);
  // A short name: one made from path's own name could pass the longest a
  // name may be. mkostemp creates exclusively, so no planted link is followed.
  std::string temp_path = JoinPath(FolderOf(path), ".vxticket-XXXXXX");
  // Writes the name it picked into temp_path, which the later steps and messages use. The file
  // lies in the target's own folder because rename cannot cross file systems.
  const int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) return "cannot create a file in " + FolderOf(path) + ": " + std::strerror(errno);
  // Holds the first failure: the steps form one chain, and each runs only if those before it
  // succeeded. The flush ends the chain because the bytes should be on disk before the rename;
  // otherwise a crash could leave path naming a file without its contents.
  std::string failure;
  // The server runs as root: a replaced file stays its owner's, or the
  // operator could no longer read a ticket only they may read. A caller
  // that may not give files away keeps them as its own.
  if (replaces && ::fchown(fd, old_status.st_uid, old_status.st_gid) != 0 && errno != EPERM) {
    failure = "cannot keep the owner of " + path + ": " + std::strerror(errno);
  } else if (::fchmod(fd, TicketMode(replaces ? &old_status : nullptr)) != 0) {
    failure = "cannot set the permissions of " + temp_path + ": " + std::strerror(errno);
  } else if (const int err = WriteAllToFd(fd, bytes); err != 0) {
    failure = "cannot write " + temp_path + ": " + std::strerror(err);
  } else if (::fsync(fd) != 0) {
    failure = "cannot flush " + temp_path + ": " + std::strerror(errno);
  }
  // Runs after a failure too, so the descriptor is released, but it does not overwrite an earlier
  // reason.
  if (::close(fd) != 0 && failure.empty()) {
    failure = "cannot close " + temp_path + ": " + std::strerror(errno);
  }
  // The rename swaps the file in one step: a reader of path finds the old contents or the new
  // ones, not a part.
  if (failure.empty() && ::rename(temp_path.c_str(), path.c_str()) != 0) {
    failure = "cannot replace " + path + ": " + std::strerror(errno);
  }
  // Covers a failed rename as well, so no temporary file is meant to stay behind.
  if (!failure.empty()) ::unlink(temp_path.c_str());
  return failure;
}

}  // namespace

std::string SupportAddress(const ServerSettings& settings) {
  std::string address = settings.ReadServerSetting(kSectionServerSettings, kSupportAddressSetting,
                                                   kDefaultSupportAddress);
  // A setting stored as empty text is treated like a missing one, since the address makes up the
  // ticket's first line.
  if (address.empty()) address = kDefaultSupportAddress;
  return address;
}

std::string WelcomeText() {
  // The breaks are CR LF here; the form turns them into "\n" for its box.
  std::string text = "Dear Velmora customer,\r\n\r\n";
  text +=
      "We are aware of the fact that our product should serve your needs. Building system that "
      "enables you to automatically perform your business functions is complex process, where we "
      "should work together to achieve optimal results. Our Trouble Ticket System was designed to "
      "help you.\r\n\r\n";
  text +=
      "We are glad to help you plan your installation and make the most of it once it runs. "
      "Please fill out the short questionnaire about your hardware below and describe your "
      "environment and your business goal or technical problem. Then copy the Trouble Ticket to "
      "the clipboard and paste it into an e-mail message, or save it to a file and send that file "
      "by e-mail as an attachment. We will answer you as soon as possible.\r\n\r\n";
  text += "Sincerely, the Velmora development team";
  return text;
}

std::string WithCrLf(std::string_view text) {
  std::string converted;
  converted.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Adds a CR only where none stands before the line feed: "a\nb\r\nc" becomes "a\r\nb\r\nc".
    // Text that already has CR LF passes unchanged, so converting twice does no harm.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) converted += '\r';
    converted += text[i];
  }
  return converted;
}

std::string ListCheckedSystems(std::uint8_t which, const SupportAnswers& answers) {
  std::string list;
  auto append_ticked = [&list](const auto& ticked, const auto& captions) {
    for (std::size_t i = 0; i < captions.size(); ++i) {
      // Each caption brings its hyphen along, and the very first one is erased at the end: "-A-B"
      // becomes "A-B". With nothing ticked the list stays empty and nothing is erased.
      if (ticked[i]) list.append("-").append(captions[i]);
    }
  };
  // Any value other than kServerRow selects the workstations.
  if (which == kServerRow) {
    append_ticked(answers.server_systems, kServerSystems);
  } else {
    append_ticked(answers.workstation_systems, kWorkstationSystems);
  }
  if (!list.empty()) list.erase(0, 1);
  return list;
}

TicketResult BuildTroubleTicket(const SupportAnswers& answers, std::string_view support_address) {
  // Both conditions must hold: "a@b" just passes, while "@b" is too short.
  if (answers.email.find('@') == std::string::npos ||
      CharacterCount(answers.email) < kMinEmailLength) {
    return Refusal(kEmailRefusal, TicketFocus::kEmail);
  }
  std::array<std::int32_t, 4> counts{};
  try {
    // One count that cannot be converted ends the whole attempt, with the converter's own
    // description in the message and no field to go to.
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = ToInt32(answers.counts[i]);
  } catch (const VxError& error) {
    return {"", std::string(kTicketError) + "\n\n" + error.description(), MessageIcon::kNone,
            TicketFocus::kNone};
  }
  // One count other than zero is enough: 0 existing and 2 planned servers still require a ticked
  // server system, while a row with two zeros requires none.
  const bool servers = counts[kExistingServers] != 0 || counts[kPlannedServers] != 0;
  const bool workstations = counts[kExistingWorkstations] != 0 || counts[kPlannedWorkstations] != 0;
  if (!servers && !workstations) return Refusal(kCountsRefusal, TicketFocus::kExistingWorkstations);
  if (servers && !AnyTicked(answers.server_systems)) {
    return Refusal(kSystemsRefusal, TicketFocus::kServerSystem0);
  }
  if (workstations && !AnyTicked(answers.workstation_systems)) {
    return Refusal(kSystemsRefusal, TicketFocus::kWorkstationSystem0);
  }
  const std::string description = WithCrLf(answers.description);
  // Measures the converted text, so an added CR counts as well: 18 letters and one line break
  // reach the 20 required.
  if (CharacterCount(description) < kMinDescriptionLength) {
    return Refusal(kDescriptionRefusal, TicketFocus::kDescription);
  }
  // These are the counts as typed; the converted numbers serve the checks only, so "05" is printed
  // as "05".
  const auto& c = answers.counts;
  std::string ticket;
  // The address has to stay the first line, because both confirmations tell the operator to find
  // it there.
  for (const std::string_view line :
       {support_address, kTicketOpening, std::string_view(answers.email), engine::kApplicationTitle,
        std::string_view("Hardware:")}) {
    ticket.append(line).append(kCrLf);
  }
  // With 1 existing, 0 planned and systems A and B ticked, the line reads "Servers: 1, 0, A-B".
  ticket += "Servers: " + c[kExistingServers] + ", " + c[kPlannedServers] + ", " +
            ListCheckedSystems(kServerRow, answers);
  ticket.append(kCrLf);
  ticket += "Workstations: " + c[kExistingWorkstations] + ", " + c[kPlannedWorkstations] + ", " +
            ListCheckedSystems(kWorkstationRow, answers);
  ticket.append(kCrLf).append(description).append(kCrLf).append(kTicketClosing);
  return {ticket, "", MessageIcon::kNone, TicketFocus::kNone};
}

bool WriteTicketFile(const std::string& path, std::string_view ticket, MessageService& messages) {
  // The ticket itself ends without a line break; only the file gets one, and the clipboard text
  // does not.
  const std::string failure = ReplaceFile(path, std::string(ticket) + std::string(kCrLf));
  if (failure.empty()) return true;
  messages.Show(std::string(kWriteError) + path + "!\n\n" + failure, MessageButtons::kOk,
                MessageIcon::kNone, MessageAnswer::kOk);
  return false;
}

std::string ClipboardConfirmation(std::string_view support_address) {
  return "Your Trouble Ticket has been sent to clipboard.\n\n" + std::string(kKeepAsItIs) +
         "\n\nPaste it to your e-mail message and send it to " + std::string(support_address) +
         ".\n" + std::string(kAddressInTicket);
}

// The address must be the one the ticket was built with, or the message would contradict the
// ticket's first line.
std::string FileConfirmation(std::string_view path, std::string_view support_address) {
  return "Your Trouble Ticket has been copied to file: " + std::string(path) + ".\n\n" +
         std::string(kKeepAsItIs) + "\n\nAttach it to your e-mail message and send it to " +
         std::string(support_address) + ".\n" + std::string(kAddressInTicket);
}

}  // namespace vx::window
