// The support form without its widgets: the answers as values, the checks
// that refuse an incomplete questionnaire, the trouble ticket built from the
// answers, the ticket file and the form's texts. The ticket is plain text
// with CR LF line ends that the operator mails to the support desk.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/message_service.h"
#include "store/settings.h"

namespace vx::window {

// The server setting (section ServerSettings) holding the support desk's
// e-mail address, and the address used while it is missing or empty.
inline constexpr std::string_view kSupportAddressSetting = "SupportAddress";
inline constexpr std::string_view kDefaultSupportAddress = "root@localhost";

// The captions of the operating-system boxes of each row, in index order;
// the indices shape the ticket's system lists.
inline constexpr std::array<std::string_view, 5> kServerSystems = {"2000", "XP", "NT 4.0", "2003",
                                                                   "Other"};
inline constexpr std::array<std::string_view, 6> kWorkstationSystems = {"2000", "XP", "NT 4.0",
                                                                        "Me",   "98", "Other"};

// The count boxes, in the order the ticket lists them.
enum CountBox {
  kExistingServers = 0,
  kPlannedServers = 1,
  kExistingWorkstations = 2,
  kPlannedWorkstations = 3
};

// ListCheckedSystems' row selector for the server row; any other value
// selects the workstation row.
inline constexpr std::uint8_t kServerRow = 1;
inline constexpr std::uint8_t kWorkstationRow = 2;

// The form's texts.
inline constexpr std::string_view kSupportCaption = "Velmora Support";
inline constexpr std::string_view kWelcomeLine = "Welcome to Velmora Support page!";
inline constexpr std::string_view kEmailPrompt = "Please enter your e-mail:";
inline constexpr std::string_view kQuestionnairePrompt =
    "Please fill out our hardware questionary about your network or standalone computer:";
inline constexpr std::string_view kComputerTypeHead = "Computer Type";
inline constexpr std::string_view kExistingHead = "Number of existing";
inline constexpr std::string_view kPlannedHead = "Number of planned";
inline constexpr std::string_view kSystemsHead = "Windows Operating Systems";
inline constexpr std::string_view kServersRowHead = "Servers:";
inline constexpr std::string_view kWorkstationsRowHead = "Workstations:";
inline constexpr std::string_view kDescriptionPrompt = "Please describe your problem or question:";
inline constexpr std::string_view kClipboardButtonText = "Send Trouble Ticket To Clipboard";
inline constexpr std::string_view kFileButtonText = "Copy Trouble Ticket To File";
inline constexpr std::string_view kCloseButtonText = "Close";
// The file dialog's title and its filter (display text, NUL, pattern).
inline constexpr std::string_view kTicketFileTitle =
    "Please select file name for your Trouble Ticket file";
inline constexpr std::string_view kTicketFileFilter{"Trouble Ticket (*.txt)\0*.txt", 28};

// The most characters the boxes take (a line break counts two).
inline constexpr int kMaxEmailLength = 500;
inline constexpr int kMaxCountLength = 4;
inline constexpr int kMaxDescriptionLength = 65535;

// The operator's answers as the form's controls hold them.
struct SupportAnswers {
  std::string email;
  std::array<std::string, 4> counts = {"0", "0", "0", "0"};  // indexed by CountBox
  std::array<bool, kServerSystems.size()> server_systems{};
  std::array<bool, kWorkstationSystems.size()> workstation_systems{};
  // As typed; a lone LF (the text box's line end) is taken as CR LF.
  std::string description;
};

// The control that gets the focus when the ticket is refused.
enum class TicketFocus {
  kNone,
  kEmail,
  kExistingWorkstations,
  kServerSystem0,
  kWorkstationSystem0,
  kDescription
};

// A built ticket, or the box that tells why there is none.
struct TicketResult {
  std::string ticket;   // empty when refused
  std::string message;  // the box to show; empty when built
  MessageIcon icon = MessageIcon::kNone;
  TicketFocus focus = TicketFocus::kNone;
};

// The support address: the setting in settings, or kDefaultSupportAddress
// when it is missing or empty.
std::string SupportAddress(const ServerSettings& settings);

// The welcome letter the form shows, with CR LF line breaks.
std::string WelcomeText();

// text with every lone LF made CR LF (CR LF pairs stay as they are).
std::string WithCrLf(std::string_view text);

// The captions of the ticked boxes of the row, in index order, joined by
// "-"; empty when none is ticked.
std::string ListCheckedSystems(std::uint8_t which, const SupportAnswers& answers);

// Checks the answers in order (e-mail, counts, server systems, workstation
// systems, description) and builds the ticket: its lines joined by CR LF,
// with none after the last. The first failed check gives its message with
// the exclamation icon and its focus; a count that is no number gives the
// error box without icon.
TicketResult BuildTroubleTicket(const SupportAnswers& answers, std::string_view support_address);

// Writes ticket and CR LF to path, putting a new file in place of the old
// one only once it is complete; a link at path is replaced, never followed,
// and a replaced file keeps its owner, group and permissions.
// True when written; otherwise the box says why and the result is false.
bool WriteTicketFile(const std::string& path, std::string_view ticket, MessageService& messages);

// The confirmations of the clipboard and the file button.
std::string ClipboardConfirmation(std::string_view support_address);
std::string FileConfirmation(std::string_view path, std::string_view support_address);

}  // namespace vx::window
