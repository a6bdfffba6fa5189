/*
 * Builds the about box's texts and starts the system information program behind its button. The
 * caption is assembled from the application title and a file address, which points to the
 * installed README if there is one and to the source tree's otherwise. The button's path runs from
 * the setting through the known programs to a final file check, and each failure on the way ends
 * in the same message box.
 */
#include "window/about_box.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/server_start.h"
#include "engine/server_task.h"
#include "platform/path.h"
#include "store/settings.h"

namespace vx::window {

std::string VersionText(int major, int minor, int revision) {
  return "Server Version " + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(revision);
}

std::string VersionText() {
  return VersionText(engine::kVersionMajor, engine::kVersionMinor, engine::kVersionRevision);
}

std::string FindProductReadme(std::string_view program_dir, std::string_view fallback) {
  const std::string installed = JoinPath(program_dir, "../share/doc/velmora/README.md");
  struct stat st {};
  if (::stat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The ".." is folded away for display: /opt/x/bin/../share becomes /opt/x/share.
    return std::filesystem::path(installed).lexically_normal().string();
  }
  return std::string(fallback);
}

std::string ProductAddress() {
  const std::string source_tree_readme = JoinPath(VX_SOURCE_DIR, "README.md");
  return "file://" + FindProductReadme(engine::ProgramFolder(), source_tree_readme);
}

std::string AboutCaption(std::string_view address) {
  return "About " + std::string(engine::kApplicationTitle) + " -  " + std::string(address);
}

std::string AboutCaption() { return AboutCaption(ProductAddress()); }

std::string SysInfoUnavailableText(std::string_view path) {
  return "System Information Is Unavailable At This Time \"" + std::string(path) + "\"";
}

std::string FindSysInfoProgram(std::string_view configured,
                               const std::function<bool(const std::string&)>& is_program) {
  // A configured path is not tested here, so a wrong one is reported to the user instead of being
  // silently replaced by a known program.
  if (!configured.empty()) return std::string(configured);
  for (std::string_view known : kKnownSysInfoPrograms) {
    if (is_program(std::string(known))) return std::string(known);
  }
  return "";
}

bool IsProgramFile(const std::string& path) {
  struct stat st {};
  // Folders usually carry the execute bit too, so the regular file test is needed beside access.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

void StartSysInfo(const ServerSettings& settings, ProcessRunner& runner, MessageService& messages) {
  const std::string path = FindSysInfoProgram(
      settings.ReadServerSetting(kSectionServerSettings, kSysInfoPathSetting, ""), IsProgramFile);
  std::string error;
  // Checked again because a configured path arrives untested and the path may be empty. The
  // runner's error text is not shown.
  if (IsProgramFile(path) && runner.StartDetached(path, {}, &error)) return;
  messages.Show(SysInfoUnavailableText(path), MessageButtons::kOk, MessageIcon::kNone,
                MessageAnswer::kOk);
}

}  // namespace vx::window
