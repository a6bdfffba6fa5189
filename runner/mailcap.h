// Reading the mailcap and mime.types databases: which type a file
// extension has, and which command views a type. Only texts are parsed
// here; reading the files is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx::runner {

// A view command of the form "program [options] %s".
struct ViewProgram {
  std::string program;  // the first word
  std::string options;  // the words between program and %s, a blank in front; empty: none
};

// The view command of the first mailcap entry for mime_type: entries in
// text order, "type/*" and a bare "type" matching every subtype, ASCII case
// ignored; "\;" stands for ";" and a line ending in "\" goes on in the next.
// An entry with a test= field is passed over, since its test would need a
// shell. Empty when no entry fits.
std::optional<std::string> FindMailcapView(std::string_view mailcap_text,
                                           std::string_view mime_type);

// The program and options of a view command made only of plain words (no
// shell quoting, redirection, substitution or "%" field other than the
// last word) and ending in the word %s ('%s' and "%s" too); empty otherwise.
std::optional<ViewProgram> ParseViewCommand(std::string_view view_command);

// The type that a mime.types text gives an extension (ASCII case ignored;
// the first line that lists it wins); empty when none does.
std::string FindMimeType(std::string_view mime_types_text, std::string_view extension);

}  // namespace vx::runner
