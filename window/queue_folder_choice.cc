#include "window/queue_folder_choice.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/queue_folders.h"
#include "engine/server_start.h"
#include "platform/path.h"
#include "platform/queue_fs.h"
#include "store/file_helpers.h"
#include "store/settings.h"

namespace vx::window {
namespace {

// The share is reached with the rights of the folders themselves, which
// the queue's folder check sets: the share adds no limit of its own, and
// nobody reaches it without an account.
constexpr std::string_view kShareComment = "Velmora Server queue folder";
constexpr std::string_view kShareAccess = "Everyone:F";
constexpr std::string_view kShareGuests = "guest_ok=n";
// The product's words; a line of our own that says what failed follows.
constexpr std::string_view kShareUnavailableHint = "Make sure that domain controller is available!";
// How much of net's own words goes into the box.
constexpr std::size_t kShownOutputLimit = 512;

// A refusal of net that the operator can mend, known by net's words.
struct KnownRefusal {
  std::string_view said;   // part of what net said
  std::string_view cause;  // what failed and what to do
};
constexpr KnownRefusal kKnownRefusals[] = {
    {"usershares are currently disabled", kUsersharesDisabledText},
    {"enable user sharing", kUsersharesDisabledText},
    {"already", kShareNameTakenText},
};

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// What net said, without trailing blanks and line ends, cut for a box.
std::string ShownOutput(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' ||
                             output.back() == ' ' || output.back() == '\t')) {
    output.remove_suffix(1);
  }
  return std::string(output.substr(0, kShownOutputLimit));
}

// Why the share was not made, from net's run, in the operator's words.
std::string ShareFailure(const ProcessResult& result) {
  if (!result.started) {
    if (result.error.ends_with(::strerrordesc_np(ENOENT))) return std::string(kNoSambaText);
    return std::string(kNetFailedText) + result.error;
  }
  if (!result.finished) {
    return std::string(kNetFailedText) + "it did not end within " +
           std::to_string(kShareTimeLimit.count() / 1000) + " seconds.";
  }
  for (const KnownRefusal& refusal : kKnownRefusals) {
    if (result.output.find(refusal.said) != std::string::npos) return std::string(refusal.cause);
  }
  std::string said = ShownOutput(result.output);
  if (!said.empty()) return std::string(kNetFailedText) + said;
  return std::string(kNetFailedText) + "it ended with exit code " +
         std::to_string(result.exit_code) + ".";
}

}  // namespace

bool IsAcceptableFolderText(std::string_view text) {
  return !text.empty() && text.front() == '/' && !HasControlCharacter(text) &&
         !IsForbiddenQueueRoot(text);
}

void AddDirs(std::string_view path) {
  const std::string folder = WithTrailingSeparator(path);
  if (folder.empty() || folder.front() != '/') return;
  std::size_t slash = folder.find('/', 1);
  for (int level = 0; slash != std::string::npos && level < kMaxFolderLevels; ++level) {
    const bool last = slash + 1 == folder.size();
    // An existing level or one that cannot be made fails here unseen.
    ::mkdir(folder.substr(0, slash).c_str(), last ? 0700 : 0755);
    slash = folder.find('/', slash + 1);
  }
}

std::string ShareAddress(std::string_view computer, std::string_view name) {
  return "//" + std::string(computer) + "/" + std::string(name);
}

std::vector<std::string> UsershareArguments(std::string_view name, std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return {"usershare",
          "add",
          std::string(name),
          std::string(path),
          std::string(kShareComment),
          std::string(kShareAccess),
          std::string(kShareGuests)};
}

std::string AddShare(ProcessRunner& runner, std::string_view name, std::string_view path,
                     std::string_view computer) {
  const ProcessResult result =
      runner.Run(std::string(kSambaNetProgram), UsershareArguments(name, path), kShareTimeLimit);
  if (result.started && result.finished && result.exit_code == 0) return "";
  return "Share \"" + ShareAddress(computer, name) + "\" is not available!\n\n" +
         std::string(kShareUnavailableHint) + "\n\n" + ShareFailure(result);
}

QueueFolderChoice::QueueFolderChoice(const ServerSettings& settings, ProcessRunner& runner,
                                     MessageService& messages)
    : settings_(settings), runner_(runner), messages_(messages) {
  folder_text_ = settings_.ReadServerSetting(kSectionServerSettings, "ServPath", "");
  if (folder_text_.empty()) folder_text_ = std::string(kDefaultQueueFolder);
}

void QueueFolderChoice::ApplyBrowseResult(std::string_view chosen) {
  if (!chosen.empty()) folder_text_ = std::string(chosen);
}

bool QueueFolderChoice::Accept() {
  if (!IsAcceptableFolderText(folder_text_)) return Refuse();
  AddDirs(folder_text_);
  if (share_ticked_) {
    const std::string problem =
        AddShare(runner_, kQueueShareName, folder_text_, engine::GetCompName());
    // The folder serves the local queue without the share, so OK goes on.
    if (!problem.empty()) {
      messages_.Show(problem, MessageButtons::kOk, MessageIcon::kCritical, MessageAnswer::kOk);
    }
  }
  folder_text_ = WithTrailingSeparator(folder_text_);
  if (!FolderExists(folder_text_)) return Refuse();
  if (settings_.SaveServerSetting(kSectionServerSettings, "ServPath", folder_text_, 0) !=
      kStatusOk) {
    return Refuse();
  }
  return true;
}

bool QueueFolderChoice::Refuse() {
  messages_.Show(kCannotChangeQueueFolderText, MessageButtons::kOk, MessageIcon::kExclamation,
                 MessageAnswer::kOk);
  return false;
}

}  // namespace vx::window
