// Password checks through PAM: the conversation that hands PAM a password,
// and a check of an account's password and standing that opens nothing.
#pragma once

#include <security/pam_appl.h>

#include <string>
#include <string_view>

#include "platform/pam_library.h"

namespace vx {

// The PAM service whose stack is packaging/pam.d/velmora.
inline constexpr char kPamService[] = "velmora";

// How a password check ended.
enum class PamVerdict {
  kGranted,  // the password is right and the account may log on
  kRefused,  // PAM said no: wrong password, locked or expired account, ...
  kFailed,   // PAM could not be asked (no library, no service, no memory)
};

// The outcome of CheckPamPassword.
struct PamCheckResult {
  PamVerdict verdict = PamVerdict::kFailed;
  std::string text;  // PAM's text for the refusal or failure; empty when granted
};

// A PAM conversation function: data is the const std::string* password.
// Hidden prompts get the password, information and errors nothing; a
// visible prompt, or a password holding a NUL (PAM takes C strings),
// fails the conversation.
int AnswerPasswordPrompts(int count, const struct pam_message** messages,
                          struct pam_response** responses, void* data);

// Checks the password of user through service: pam_authenticate and then
// pam_acct_mgmt, silent, refusing empty passwords, with PAM's failure delay
// turned off. No credentials are set and no session is opened. The password
// bytes go to PAM unchanged; this makes no copy of them (the caller wipes
// its own). PAM's functions come from library (the process's libpam, loaded
// on the first check); when there are none the check fails with the reason.
PamCheckResult CheckPamPassword(const char* service, std::string_view user,
                                const std::string& password,
                                const LibrarySource<PamCalls>& library = PamLibrary);

}  // namespace vx
