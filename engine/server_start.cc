#include "engine/server_start.h"

#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

#include "platform/ascii.h"
#include "platform/autostart.h"
#include "store/settings.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

// The most characters of an error text and of a computer name.
constexpr std::size_t kErrorTextLimit = 255;
constexpr std::size_t kCompNameLimit = 15;

// The kind whose runner paths this system provides (NT 6.x).
constexpr std::uint8_t kThisSystemKind = 6;

// A setting of ServerSettings read as a number; a text that is no number
// counts as the default 0, as a missing value does, instead of ending the
// start.
int NumberSetting(const ServerSettings& settings, std::string_view name) {
  try {
    return ToInt32(settings.ReadServerSetting(kSectionServerSettings, name, "0"));
  } catch (const VxError&) {
    return 0;
  }
}

}  // namespace

std::string VersionCaption() {
  return std::string(kApplicationTitle) + " " + std::to_string(kVersionMajor) + "." +
         std::to_string(kVersionMinor);
}

std::string ArgumentText(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

bool AsksRegistration(std::string_view argument_text) {
  return AsciiUpper(argument_text).find("/REGISTERCOM") != std::string::npos;
}

bool IsLogonStart(std::string_view argument_text) { return AsciiUpper(argument_text) == "LOGON"; }

std::uint8_t GetOSKind() { return kThisSystemKind; }

bool IsWinNT() { return true; }

bool TestRegistryWrite(const ServerSettings& settings, MessageService& messages) {
  settings.SaveServerSetting(kSectionServerSettings, "TVal", "1");
  settings.SaveServerSetting(kSectionServerSettings, "TVal", "2");
  if (settings.ReadServerSetting(kSectionServerSettings, "TVal", "") == "2") return true;
  messages.Show(kRegistryWriteFailedText, MessageButtons::kOk, MessageIcon::kCritical,
                MessageAnswer::kOk);
  return false;
}

void ApplyAutoLogonSetting(const ServerSettings& settings) {
  if (NumberSetting(settings, "LogonEn") == 1) {
    settings.SetAutoLogon(1, "", "", "");
  } else {
    settings.SetAutoLogon(0, " ", " ", " ");
  }
}

void SetAutoStart(int flag) {
  if (flag != 1) {
    SetAutoStartEntry(false, {});
    return;
  }
  const std::string folder = ProgramFolder();
  if (!folder.empty()) SetAutoStartEntry(true, folder);
}

int ApplyAutoStartSetting(const ServerSettings& settings) {
  const int start_serv = NumberSetting(settings, "StartServ");
  SetAutoStart(start_serv);
  return start_serv;
}

std::string GetApiErrorText(int code) {
  // glibc makes up "Unknown error <n>" for numbers it has no name for.
  if (::strerrorname_np(code) == nullptr) return {};
  char buffer[kErrorTextLimit + 1];
  std::string text = ::strerror_r(code, buffer, sizeof buffer);
  if (text.size() > kErrorTextLimit) text.resize(kErrorTextLimit);
  return text;
}

std::string GetCompName() {
  utsname names;
  if (::uname(&names) != 0) return {};
  std::string_view host = names.nodename;
  host = host.substr(0, host.find('.'));
  return AsciiUpper(host.substr(0, kCompNameLimit));
}

std::string ProgramFolder() {
  char buffer[PATH_MAX];
  const ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof buffer) return {};
  const std::string_view program(buffer, static_cast<std::size_t>(size));
  const std::size_t slash = program.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(slash == 0 ? program.substr(0, 1) : program.substr(0, slash));
}

}  // namespace vx::engine
