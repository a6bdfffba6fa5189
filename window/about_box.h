// The about box and the splash screen without their widgets: their texts,
// the version text both show, and the about box's System Info button,
// which starts a system information program when one is configured or
// installed and otherwise says that none is available.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "store/message_service.h"
#include "store/settings.h"
#include "window/process_runner.h"

namespace vx::window {

// The about box's buttons.
inline constexpr std::string_view kAboutOkText = "OK";
inline constexpr std::string_view kSysInfoButtonText = "&System Info...";
// The splash screen's progress text until the start-up writes its own.
inline constexpr std::string_view kSplashLoadingText = "Loading Application...";
// The server setting (section ServerSettings) naming the system
// information program to start.
inline constexpr std::string_view kSysInfoPathSetting = "SysInfoPath";
// System information programs tried, in order, when none is configured.
inline constexpr std::string_view kKnownSysInfoPrograms[] = {"/usr/bin/hardinfo2",
                                                             "/usr/bin/hardinfo"};

// "Server Version <major>.<minor>.<revision>", plain decimal numbers.
std::string VersionText(int major, int minor, int revision);
// The version text of this program.
std::string VersionText();
// The README for a program in program_dir: <prefix>/share/doc/velmora/README.md
// beside an installed program's bin folder when it exists, else fallback.
std::string FindProductReadme(std::string_view program_dir, std::string_view fallback);
// Where the product is described: "file://" and the README of this program,
// the source tree's for a program run from its build tree.
std::string ProductAddress();
// "About Velmora Server -  " and address: the about box's caption.
std::string AboutCaption(std::string_view address);
// The caption with ProductAddress().
std::string AboutCaption();
// The box of a system information program that cannot be started: the
// sentence, a blank and path in double quotes.
std::string SysInfoUnavailableText(std::string_view path);

// The program to start: the configured path unchanged when it is not
// empty, else the first known program that is_program accepts, else "".
std::string FindSysInfoProgram(std::string_view configured,
                               const std::function<bool(const std::string&)>& is_program);
// True when path names a regular file that may be executed (never a folder).
bool IsProgramFile(const std::string& path);

// The System Info button: starts the program FindSysInfoProgram gives for
// the setting SysInfoPath of settings without waiting for it; when there is
// none, it is no program file or it cannot be started, shows
// SysInfoUnavailableText (OK only, no icon).
void StartSysInfo(const ServerSettings& settings, ProcessRunner& runner, MessageService& messages);

}  // namespace vx::window
