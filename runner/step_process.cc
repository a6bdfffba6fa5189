#include "runner/step_process.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/ascii.h"
#include "platform/command_line.h"
#include "platform/user_spawn.h"
#include "platform/utf8_length.h"
#include "runner/console.h"
#include "runner/display_access.h"
#include "runner/priority_codes.h"
#include "runner/user_logon.h"
#include "runner/user_profile.h"
#include "store/env_cipher_key.h"
#include "store/env_value_cipher.h"
#include "store/vx_error.h"

extern char** environ;

namespace vx::runner {
namespace {

// The profile block's size limit, counted as its UTF-16 form: two bytes per
// character and per terminating NUL.
constexpr std::size_t kProfileBlockLimit = 20000;

// Enciphered values with at most this many characters after the mark are
// too short to decipher; a step running as the runner keeps the old value.
constexpr std::size_t kShortestCipherText = 6;

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string UpperName(std::string_view entry) { return AsciiUpper(NameOf(entry)); }

int Refuse(protocol::StepStartReply* reply, std::string_view word, int code) {
  reply->reply_text = std::string(word);
  reply->reply_code = code;
  return 0;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

// Gives the account access to the runner's display, if the runner has one,
// and puts DISPLAY ahead of the profile's entries, where the block limit
// never cuts it and the step's own DISPLAY still wins. DISPLAY is given even
// when the access failed: the step then learns why it cannot connect.
void ShareDisplay(DisplayAccess* access, const std::string& account,
                  std::vector<std::string>* profile) {
  const char* display = std::getenv("DISPLAY");
  if (access == nullptr || display == nullptr || *display == '\0') return;
  access->Grant(display, account);
  profile->insert(profile->begin(), std::string("DISPLAY=") + display);
}

}  // namespace

std::string DecipherMarkedValue(std::string_view enciphered, const EnvCipherKeyInUse& key) {
  try {
    return DecipherValue(enciphered, key.Current());
  } catch (const VxError&) {
    // The installation's key table is refused: nothing can be deciphered.
    return "";
  }
}

std::vector<std::string> MergeProfileEnvironment(const std::vector<std::string>& step_entries,
                                                 const std::vector<std::string>& profile_entries,
                                                 const EnvCipherKeyInUse& key) {
  std::set<std::string> step_names;
  for (const std::string& entry : step_entries) step_names.insert(UpperName(entry));

  std::vector<std::string> list = step_entries;
  std::size_t block_bytes = 0;
  for (const std::string& entry : profile_entries) {
    block_bytes += 2 * (CharacterCount(entry) + 1);
    // An entry the limit would cut is left out whole: a cut value is wrong.
    if (block_bytes > kProfileBlockLimit) break;
    if (NameOf(entry).empty() || step_names.contains(UpperName(entry))) continue;
    list.push_back(entry);
  }

  // Among the step's own entries the later one of a name wins. The profile's
  // entries are left as they are: names that differ only in case (http_proxy
  // and HTTP_PROXY) are two variables here, and both stay.
  std::set<std::string> later_names;
  for (std::size_t i = step_entries.size(); i-- > 0;) {
    if (NameOf(list[i]).empty()) continue;
    if (!later_names.insert(UpperName(list[i])).second) list[i].clear();
  }
  std::sort(list.begin(), list.end());  // char_traits<char> compares as unsigned bytes

  std::vector<std::string> block;
  for (const std::string& entry : list) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view value = std::string_view(entry).substr(equals + 1);
    if (value.empty() || value == std::string_view(&kEncipheredMark, 1)) continue;
    if (value.front() == kEncipheredMark) {
      block.push_back(entry.substr(0, equals + 1) + DecipherMarkedValue(value.substr(1), key));
    } else {
      block.push_back(entry);
    }
  }
  return block;
}

void ApplyEnvironmentToSelf(const std::vector<std::string>& entries, const EnvCipherKeyInUse& key) {
  for (const std::string& entry : entries) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = entry.substr(0, equals);
    const std::string_view value = std::string_view(entry).substr(equals + 1);
    // Each failure (an empty name, say) is ignored, as for any one variable.
    if (value.empty() || value == std::string_view(&kEncipheredMark, 1)) {
      ::unsetenv(name.c_str());
    } else if (value.front() != kEncipheredMark) {
      ::setenv(name.c_str(), std::string(value).c_str(), 1);
    } else if (value.size() - 1 >= kShortestCipherText) {
      ::setenv(name.c_str(), DecipherMarkedValue(value.substr(1), key).c_str(), 1);
    }
  }
}

int StartStepProcessOnTerminal(const StepLaunch& launch, int terminal_fd,
                               protocol::StepStartReply* reply, StepProcess* process) {
  reply->proc_info = {};
  const CommandLineParts parts = SplitCommandLine(launch.command_line);
  SpawnRequest request;
  request.program = parts.program;
  request.arguments = parts.arguments;
  request.terminal_fd = terminal_fd;
  if (launch.priority_code) request.scheduling = SchedulingForCode(*launch.priority_code);

  if (launch.logon != nullptr) {
    if (!launch.logon->authenticated()) return Refuse(reply, kReplyLogonFailed, 0);
    std::vector<std::string> profile;
    if (!launch.logon->OpenProfile(&profile)) return Refuse(reply, kReplyProfileFailed, 5);
    const AccountInfo& account = launch.logon->account();
    MountUserProfile(account.name, true);
    ShareDisplay(launch.display, account.name, &profile);
    request.environment = MergeProfileEnvironment(launch.environment, profile, *launch.env_key);
    request.user = SpawnUser{account.name, account.uid, account.gid};
    request.work_dir = launch.work_dir.empty() ? account.home : launch.work_dir;
  } else {
    // Without a logon the step would run as the runner: never as root.
    if (::geteuid() == 0) return Refuse(reply, kReplyLogonFailed, 0);
    ApplyEnvironmentToSelf(launch.environment, *launch.env_key);
    request.environment = OwnEnvironment();
    request.work_dir = launch.work_dir;
  }

  const SpawnResult spawned = SpawnUserProcess(request);
  if (!spawned.ok()) return Refuse(reply, kReplyStartFailed, WindowsStartErrorCode(spawned));
  process->pid = spawned.pid;
  process->pidfd = spawned.pidfd;
  // The process and thread ids; on Linux the first thread's id is the pid.
  reply->proc_info[2] = spawned.pid;
  reply->proc_info[3] = spawned.pid;
  reply->reply_text = std::string(kReplyStepStarted);
  reply->reply_code = 1;
  return 1;
}

int StartStepProcess(const StepLaunch& launch, protocol::StepStartReply* reply,
                     StepProcess* process) {
  const int terminal_fd = launch.console != nullptr ? launch.console->OpenSlave() : -1;
  const int started = StartStepProcessOnTerminal(launch, terminal_fd, reply, process);
  if (terminal_fd >= 0) ::close(terminal_fd);
  return started;
}

}  // namespace vx::runner
