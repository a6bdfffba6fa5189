#include "platform/autostart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fd_write.h"
#include "platform/owned_fd.h"
#include "platform/path.h"

namespace vx {
namespace {

constexpr std::string_view kEntryFolder = "autostart";
constexpr std::string_view kEntryName = "velmora-server.desktop";
constexpr std::string_view kProgramName = "VxServ";

// The program's path as one quoted argument of an Exec line. The reader
// undoes three layers in turn, so they are applied in the opposite order:
// the escapes of a string value, the field codes ("%"), then the quoting
// of arguments.
std::string QuotedExecArgument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// Creates the folder and its missing parents, each private to the user.
int MakeFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) return 0;
  }
}

// Replaces path with text: a temporary file beside it, renamed over it
// once it is complete on disk.
int ReplaceFile(const std::string& path, std::string_view text) {
  std::string temporary = path + ".XXXXXX";
  OwnedFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return errno;
  int err = WriteAllToFd(fd.get(), text);
  if (err == 0 && ::fchmod(fd.get(), 0644) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 && ::close(fd.release()) != 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temporary.c_str());
  return err;
}

}  // namespace

std::string AutoStartEntryPath() {
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = JoinPath(home, ".config");
  } else {
    return {};
  }
  return JoinPath(JoinPath(config, kEntryFolder), kEntryName);
}

std::string AutoStartEntryText(std::string_view program_folder) {
  // Desktop sessions read entries with LF line ends; a CR would become part
  // of the LOGON argument.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmora Server\n"
         "Exec=" +
         QuotedExecArgument(JoinPath(program_folder, kProgramName)) +
         " LOGON\n"
         "X-GNOME-Autostart-enabled=true\n";
}

int SetAutoStartEntry(bool enabled, std::string_view program_folder) {
  const std::string path = AutoStartEntryPath();
  if (path.empty()) return ENOENT;
  if (!enabled) return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  if (program_folder.empty()) return EINVAL;
  if (int err = MakeFolders(path.substr(0, path.rfind('/')))) return err;
  return ReplaceFile(path, AutoStartEntryText(program_folder));
}

}  // namespace vx
