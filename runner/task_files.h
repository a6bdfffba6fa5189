// File work that the runner does on behalf of the task (the console file and
// the diagnostic files) runs with the task user's file-system identity, so a
// path from the task reaches only what the user could reach.
#pragma once

#include <string>

#include "platform/file_identity.h"
#include "runner/run_state.h"

namespace vx::runner {

// The user that stands for task file work when the runner runs as root
// without an account it may use.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNogroupGid = 65534;

// The identity for the task's file work: the runner's own when it is not
// root; the authenticated account; else (the logon failed or never took
// place) nobody and nogroup, never the account the task merely claims.
FileIdentity TaskFileIdentity(const RunState& state);

// Writes the console text into path with the task's identity: 1 written,
// -1 not (also when the identity could not be taken).
int DumpConsoleForTask(RunState& state, const std::string& path);

// Saves the console text into the record's OutputFile when it names one;
// a failure makes the status word "FILE ?". A root runner whose task has
// no account it may use writes the file itself, but only the record's own
// Step<n>.txt of the run folder, reached without following links: a new
// file of its own takes that name over, and nothing is written through
// whatever held it.
void SaveConsoleOutput(RunState& state);

}  // namespace vx::runner
