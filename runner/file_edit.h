// The replace edits of /VxR and /VxL. A replace that names an input file
// loads it (at most 5,000,000 bytes) as the pending edit, bound for its
// output file; later replaces without a file go on editing the text in
// memory; a save writes the text once, through a temporary file in the
// output's folder and a rename, so the old content survives every failure.
// Every file access is made with the task user's file-system identity, and
// relative names resolve against the step's folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "runner/run_state.h"

namespace vx::runner {

// The largest file a replace loads.
inline constexpr std::int64_t kMaxEditFileBytes = 5'000'000;

// Result codes of EditFileReplace and SaveEditedFile.
inline constexpr int kEditLoaded = 1;          // input file loaded and replaced
inline constexpr int kEditReplaced = 2;        // pending text replaced
inline constexpr int kEditSaved = 3;           // pending edit written
inline constexpr int kEditNothingToSave = 0;   // no edit pending
inline constexpr int kEditNoFindText = -1;     // "Empty command line"
inline constexpr int kEditNoReplacement = -2;  // "Second change parameter missing"
inline constexpr int kEditTooManyWords = -3;   // "Too much parameters"
inline constexpr int kEditNoInputFile = -4;    // input file missing or no regular file
inline constexpr int kEditFileTooLarge = -5;   // input file over kMaxEditFileBytes
inline constexpr int kEditNoPendingEdit = -7;  // "Edit file missing"
inline constexpr int kEditRenameFailed = -8;   // the temporary file could not replace the output
inline constexpr int kEditWriteFailed = -9;    // the temporary file could not be written
inline constexpr int kEditReadError = -10;     // the opened input could not be read ("Error code=")

// The modes of EditFileReplace.
enum class EditMode {
  kReplaceExact = 0,       // /VxL: case-sensitive replace
  kReplaceIgnoreCase = 1,  // /VxR: ASCII case ignored
  kSavePending = 3,        // write the pending edit
};

// The edit waiting to be written; it waits while output_name is not empty
// (an emptied text waits too, and is written as an empty file).
struct PendingEdit {
  std::string output_name;  // as written in the command; resolved on save
  std::string text;
  bool pending() const { return !output_name.empty(); }
};

// Where edit file names resolve and as whom they are read and written.
struct EditFiles {
  std::string folder;     // relative names resolve against it; empty: as given
  FileIdentity identity;  // every open, read, write and rename
};

// A replace (modes kReplaceExact, kReplaceIgnoreCase) with the arguments
// "find replacement [input [output]]" (words by SplitProgramAndArgs, quotes
// stripped), or a save (kSavePending, arguments unused). *message gets the
// console text of the outcome; the result is one of the codes above.
int EditFileReplace(std::string_view arguments, EditMode mode, PendingEdit* pending,
                    const EditFiles& files, std::string* message);

// Writes the pending edit to its output file and clears it: kEditSaved with
// "File <name> (<n> bytes) saved" CR LF; kEditNothingToSave (empty message)
// when nothing waits; kEditWriteFailed or kEditRenameFailed with
// "ERROR - File NOT saved: <name>" CR LF, the edit still pending.
int SaveEditedFile(PendingEdit* pending, const EditFiles& files, std::string* message);

// Every non-overlapping occurrence of find in text, left to right, replaced
// by replacement; ignore_case compares ASCII letters without case. An empty
// find changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view find, std::string_view replacement,
                       bool ignore_case);

// The edit files of a run: the step's expanded working directory (VxW),
// else the run folder, and the task's file identity.
EditFiles EditFilesForRun(const RunState& state);

}  // namespace vx::runner
