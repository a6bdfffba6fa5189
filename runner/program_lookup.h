// Taking one line of a step's command block apart: the internal command it
// carries, its program word and arguments, and what the program word stands
// for. A program word that names an executable (a path, or a name found on
// the step's PATH) resolves to its absolute path; one that names a document
// resolves, through the mailcap database, to the program that views it. The
// current folder is never searched for programs, no shell runs, and every
// look at a file is made with the task user's file-system identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "runner/run_state.h"

namespace vx::runner {

// What the program word of a line turned out to be.
enum class CommandKind : std::uint8_t {
  kDocument = 0,     // a document; executable is the program that views it
  kExecutable = 1,   // a program; executable is its absolute path
  kNotResolved = 2,  // nothing found: the line runs as written
};

// A command line taken apart and resolved.
struct CommandParts {
  std::string executable;          // absolute path of the program found; empty when none
  std::string program_as_written;  // first word of the program part, quotes kept
  std::string program_name;        // the same word without its quotes
  std::string arguments;           // the program part after that word, from its separator on
  std::string command_part;        // " " + the line from its internal command on; empty: none
  CommandKind kind = CommandKind::kNotResolved;
  // For a document: the words of the view entry between its program and the
  // document, with a blank in front (" tvf" for "/bin/tar tvf %s"); else empty.
  std::string view_options;
};

// Where and as whom a program word is looked up.
struct ProgramLookup {
  std::string
      search_path;       // the step's PATH (":"-separated); empty and relative entries are skipped
  std::string work_dir;  // relative paths (a word holding "/", a document) resolve against it
  std::string home;      // the task user's home: .mailcap and .mime.types; empty: none
  std::string system_mailcap = "/etc/mailcap";
  std::string system_mime_types = "/etc/mime.types";
  FileIdentity identity;  // every look at a file is made with it
};

// Expands the %NAME% references of a program part; an empty one expands nothing.
using ExpandText = std::function<std::string(std::string_view)>;

// Where the internal command of a line (as written, before expansion)
// starts. A line that starts (after blanks) with "/Vx" in any case is that
// command, whole, whatever follows (a letter, another character or
// nothing); so a program whose path starts with "/Vx" must be written in
// quotes. Further on,
// after a blank, only "/Vx" with a known letter followed by what that
// letter takes counts ("?" and "P": a blank or the end; "R" and "L": a
// blank; "S": a character that is not a letter, a digit or "/"; "J": a
// digit, "-", "B", a blank or the end), and the last such place counts.
// npos when there is none.
std::size_t FindInternalCommand(std::string_view line);

// Takes the line (as written) apart: leading blanks go; the internal command
// found by FindInternalCommand becomes command_part, kept as written; the
// text before it (the whole line without one) is the program part, which is
// expanded with expand and then resolved. An empty line, or one whose
// program part is blank, has no program, no arguments and kind kNotResolved.
CommandParts ResolveCommandLine(std::string_view line, const ProgramLookup& lookup,
                                const ExpandText& expand = {});

// The absolute path of the program a word names: a word holding "/" is
// taken against lookup.work_dir, any other is searched along
// lookup.search_path; only a regular file the identity may execute counts.
// Empty when none is found.
std::string FindExecutable(std::string_view program, const ProgramLookup& lookup);

// The MIME type of a file name by its extension (after the last "." of the
// base name, ASCII case ignored): ~/.mime.types, then the system list; the
// first listing wins. Empty when none lists it.
std::string MimeTypeOf(std::string_view file_name, const ProgramLookup& lookup);

// The line's contribution to the command line to run: for a document the
// viewing program, its view options, a blank, the document as written and
// the arguments; for an executable its path and the arguments; else the
// program as written and the arguments. A program path holding a blank is
// put in double quotes so that it stays one word.
std::string RunnableText(const CommandParts& parts);

// The line's contribution as written: program as written and arguments.
std::string WrittenText(const CommandParts& parts);

// The lookup for a run: the step's PATH (its last PATH entry, else the
// system's default search path), the folder the step starts in (VxW with
// enciphered values left enciphered, so they never reach a shown path; else
// the account's home after a logon, else the runner's current folder), the
// account's home (the runner's own when no logon is needed; none when the
// logon failed) and the task's file identity.
ProgramLookup ProgramLookupForRun(const RunState& state);

}  // namespace vx::runner
