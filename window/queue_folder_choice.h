// The queue-folder dialog without its widgets: the texts it shows, the
// folder box and share box as the operator leaves them, and what OK does
// with them (make every level of the folder, share it through Samba when
// the share box is ticked, append the separator, store the folder as
// ServPath when it exists). The Qt dialog only binds its widgets to this.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/message_service.h"
#include "store/settings.h"
#include "window/process_runner.h"

namespace vx::window {

// The dialog's texts.
inline constexpr std::string_view kQueueFolderCaption = "Velmora Server Queue Folder";
inline constexpr std::string_view kSelectQueueFolderText = "Please Select Queue Folder!";
inline constexpr std::string_view kStoredDataText =
    "In This Folder Will Be Stored All Tasks' Data:";
inline constexpr std::string_view kStoredDataListText =
    "- Velmora Server Datebase\n- Reports\n- Task Files\n- Additional Files";
inline constexpr std::string_view kBrowseText = "Browse";
inline constexpr std::string_view kShareBoxText =
    "Create \"$JQ\" Share So That Your Server Can Be Accessed Through The Network";
inline constexpr std::string_view kShareLaterText =
    "If You Choose Not To Create This Share You Can Always Create It Later.";
// The share is a Samba user share here; the label keeps the product's words.
inline constexpr std::string_view kShareNeedsText =
    "Domain Controller Must Be Available To Create This Share!!!";
// The folder picker's prompt.
inline constexpr std::string_view kBrowsePrompt = "Please select a folder.";
// The box of a folder that cannot become the queue folder.
inline constexpr std::string_view kCannotChangeQueueFolderText =
    "Cannot change queue folder.\n\nPlease choose another path.";

// The folder the box shows while no ServPath is stored.
inline constexpr std::string_view kDefaultQueueFolder = "/var/spool/velmora";
// The name under which the queue folder is shared.
inline constexpr std::string_view kQueueShareName = "$JQ";
// Samba's command-line tool and how long a share may take.
inline constexpr std::string_view kSambaNetProgram = "net";
inline constexpr std::chrono::milliseconds kShareTimeLimit{10000};
// The cause line under the share box's two lines, by what went wrong.
inline constexpr std::string_view kNoSambaText =
    "Samba's net program is not installed, so the folder cannot be shared: install Samba to "
    "share it.";
inline constexpr std::string_view kUsersharesDisabledText =
    "Samba's user shares are not enabled on this computer: set \"usershare path\" and "
    "\"usershare max shares\" in smb.conf to share the folder.";
inline constexpr std::string_view kShareNameTakenText =
    "The share name $JQ is taken on this computer: remove that share (or rename it) and choose "
    "OK again.";
// Any other failure of net: this, then net's own words or what happened.
inline constexpr std::string_view kNetFailedText = "Samba's net did not make the share: ";
// The most folder levels OK creates.
inline constexpr int kMaxFolderLevels = 21;

// True when text may be taken as a queue folder at all: an absolute path
// without control characters that is not the file-system root or a system
// folder. Anything else is refused before a folder is made or shared.
bool IsAcceptableFolderText(std::string_view text);

// Creates the missing levels of the absolute path one by one from the top,
// at most kMaxFolderLevels; the last level is private to the server, the
// ones above it readable by all. Levels that exist or cannot be made are
// passed over: the folder test after it decides.
void AddDirs(std::string_view path);

// The address clients give to reach the share name of computer.
std::string ShareAddress(std::string_view computer, std::string_view name);

// The arguments of Samba's net that share path (one trailing "/" dropped)
// under name, replacing a share of that name in place.
std::vector<std::string> UsershareArguments(std::string_view name, std::string_view path);

// Shares path under name through Samba. "" when net reported success;
// otherwise the text of the critical box, naming the share's address on
// computer and, in plain words, what failed and what to do.
std::string AddShare(ProcessRunner& runner, std::string_view name, std::string_view path,
                     std::string_view computer);

// The dialog's state from its opening to OK or Cancel. Cancel is simply
// dropping it: nothing is made or stored before OK.
class QueueFolderChoice {
 public:
  // Opens with ServPath of settings (or kDefaultQueueFolder when none is
  // stored) and the share box ticked; boxes go through messages, net
  // through runner.
  QueueFolderChoice(const ServerSettings& settings, ProcessRunner& runner,
                    MessageService& messages);

  // The folder box.
  const std::string& folder_text() const { return folder_text_; }
  void set_folder_text(std::string text) { folder_text_ = std::move(text); }
  // The share box.
  bool share_ticked() const { return share_ticked_; }
  void set_share_ticked(bool ticked) { share_ticked_ = ticked; }

  // A folder the picker returned replaces the folder box; "" (cancelled)
  // changes nothing.
  void ApplyBrowseResult(std::string_view chosen);

  // OK: refuses an unacceptable text, makes the levels, shares when the box
  // is ticked (a failed share is shown and OK goes on), appends "/" and,
  // when the folder exists and ServPath could be written, gives true: the dialog closes. Otherwise
  // the cannot-change box is shown and the dialog stays open.
  bool Accept();

 private:
  bool Refuse();

  ServerSettings settings_;
  ProcessRunner& runner_;
  MessageService& messages_;
  std::string folder_text_;
  bool share_ticked_ = true;
};

}  // namespace vx::window
