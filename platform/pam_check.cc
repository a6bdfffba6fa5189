/*
 * Runs one PAM transaction per password check. The conversation given to pam_start carries a
 * pointer to the caller's password, and PAM calls AnswerPasswordPrompts back through it when a
 * module prompts, so the password must stay alive until pam_end. The verdict starts as kFailed and
 * changes only once pam_authenticate has been called.
 */
#include "platform/pam_check.h"

#include <string.h>  // explicit_bzero

#include <cstdlib>
#include <cstring>

namespace vx {
namespace {

// Replaces the failure delay of the modules (pam_unix waits about 2 s):
// the checks run on the server's only thread, and the callers limit failed
// attempts themselves.
void NoFailDelay(int /*status*/, unsigned /*microseconds*/, void* /*data*/) {}

}  // namespace

int AnswerPasswordPrompts(int count, const struct pam_message** messages,
                          struct pam_response** responses, void* data) {
  const std::string* password = static_cast<const std::string*>(data);
  // Zeroed memory leaves resp null for skipped messages, which also tells the cleanup below which
  // slots hold a copy. PAM releases the replies with free, so they come from the C allocator.
  auto* replies = static_cast<struct pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_ERROR_MSG || messages[i]->msg_style == PAM_TEXT_INFO) {
      continue;
    }
    bool answerable =
        messages[i]->msg_style == PAM_PROMPT_ECHO_OFF && password->find('\0') == std::string::npos;
    if (answerable) {
      replies[i].resp = static_cast<char*>(std::malloc(password->size() + 1));
      answerable = replies[i].resp != nullptr;
    }
    if (!answerable) {
      // A failed conversation hands nothing to PAM, so the copies made so far are wiped and freed
      // here: when message 2 fails, slots 0 and 1 are visited. strlen covers a whole copy because
      // a password with an inner NUL is never copied.
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp != nullptr) {
          ::explicit_bzero(replies[j].resp, ::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
      }
      std::free(replies);
      return PAM_CONV_ERR;
    }
    std::memcpy(replies[i].resp, password->data(), password->size());
    replies[i].resp[password->size()] = '\0';
  }
  *responses = replies;
  return PAM_SUCCESS;
}

PamCheckResult CheckPamPassword(const char* service, std::string_view user,
                                const std::string& password,
                                const LibrarySource<PamCalls>& library) {
  PamCheckResult result;
  const PamCalls* calls = library(&result.text);
  if (calls == nullptr) return result;
  const std::string user_name(user);
  // PAM's conversation data is not const, but AnswerPasswordPrompts only reads it.
  struct pam_conv conversation {
    AnswerPasswordPrompts, const_cast<std::string*>(&password)
  };
  pam_handle_t* pam = nullptr;
  int status = calls->pam_start(service, user_name.c_str(), &conversation, &pam);
  if (status != PAM_SUCCESS) {
    // There is no handle to pass or to end when pam_start fails.
    result.text = calls->pam_strerror(nullptr, status);
    return result;
  }
  void (*no_delay)(int, unsigned, void*) = NoFailDelay;
  status = calls->pam_set_item(pam, PAM_FAIL_DELAY, reinterpret_cast<const void*>(no_delay));
  if (status != PAM_SUCCESS) {
    result.text = calls->pam_strerror(pam, status);
  } else {
    constexpr int kFlags = PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK;
    status = calls->pam_authenticate(pam, kFlags);
    // The account check's status replaces the first, so a right password on an expired account
    // ends as kRefused.
    if (status == PAM_SUCCESS) status = calls->pam_acct_mgmt(pam, kFlags);
    result.verdict = status == PAM_SUCCESS ? PamVerdict::kGranted : PamVerdict::kRefused;
    if (status != PAM_SUCCESS) result.text = calls->pam_strerror(pam, status);
  }
  calls->pam_end(pam, status);
  return result;
}

}  // namespace vx
