// Starting the server when its user logs on to the desktop: an XDG
// autostart entry, which desktop sessions run at logon, with the argument
// LOGON so that the server can tell such a start from an operator's.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/velmora-server.desktop; an
// XDG_CONFIG_HOME that is not an absolute path counts as unset. Empty when
// HOME is not set either.
std::string AutoStartEntryPath();

// The entry's text: a desktop entry whose Exec line runs
// "<program_folder>/VxServ" LOGON, the program's path quoted and escaped so
// that any folder name reaches the program unchanged.
std::string AutoStartEntryText(std::string_view program_folder);

// Writes the entry (replacing the file whole, never leaving half of it) when
// enabled, creating the autostart folder when missing; deletes it when not.
// 0, or the errno of the failure; deleting a missing entry is 0.
int SetAutoStartEntry(bool enabled, std::string_view program_folder);

}  // namespace vx
