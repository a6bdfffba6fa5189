// The pieces of the server's start that decide whether this process may
// become the queue server (arguments, system, settings access) and that
// apply the start-up settings which live outside the server's own key, plus
// small system helpers that other parts of the engine use. The entry point
// itself and its window live with the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/message_service.h"
#include "store/settings.h"

namespace vx::engine {

// The application's title, the caption of every box of the start.
inline constexpr std::string_view kApplicationTitle = "Velmora Server";
// The program's version.
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;
// The box of a second start that cannot reach the running server's window.
inline constexpr std::string_view kAnotherInstanceText =
    "Cannot open application because another instance is running on another desktop.";
// The box of a failed settings write test.
inline constexpr std::string_view kRegistryWriteFailedText =
    "Velmora Server cannot write to registry. It is possible you don't have sufficient "
    "security permissions.";

// The title, a blank and "<major>.<minor>": the main window's caption.
std::string VersionCaption();

// The program's arguments (argv[1] on) joined by single blanks.
std::string ArgumentText(int argc, const char* const* argv);
// True when the upper-cased text contains "/REGISTERCOM" anywhere.
bool AsksRegistration(std::string_view argument_text);
// True when the upper-cased text is exactly "LOGON": the start at logon.
bool IsLogonStart(std::string_view argument_text);

// The system kind the runners are told: always 6 here, the kind whose paths
// (job objects, accounting) this system provides.
std::uint8_t GetOSKind();
// True: this system offers what the NT platform offered.
bool IsWinNT();

// Writes "1" and then "2" to the setting TVal and reads it back; when "2"
// is not read, shows the critical box kRegistryWriteFailedText and gives
// false.
bool TestRegistryWrite(const ServerSettings& settings, MessageService& messages);

// Applies the setting LogonEn to the auto-logon values: 1 turns auto-logon
// on and leaves the stored user and domain alone; anything else turns it
// off and empties user, domain and password.
void ApplyAutoLogonSetting(const ServerSettings& settings);
// Flag 1 writes the autostart entry for the program's folder; any other
// flag deletes it. The outcome is not reported.
void SetAutoStart(int flag);
// Reads the setting StartServ, passes it to SetAutoStart and returns it, so
// that the entry exists exactly when the setting is 1.
int ApplyAutoStartSetting(const ServerSettings& settings);

// The system's text for an errno value; "" for a number the system does
// not know.
std::string GetApiErrorText(int code);
// The machine's short name: the host name's first label, upper-cased, at
// most 15 characters; "" when it cannot be read.
std::string GetCompName();
// The folder of the running program (no trailing "/"); empty when it
// cannot be read.
std::string ProgramFolder();

}  // namespace vx::engine
