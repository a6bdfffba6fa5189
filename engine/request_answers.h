// Answer files of client requests: the one-line answer to a credentials
// check written into $JobR for the client that asked, and the purge of
// answers that clients have had their time to read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "engine/credentials.h"
#include "platform/queue_fs.h"
#include "store/cipher_key.h"

namespace vx::engine {

// How long an answer file stays after it was last written.
inline constexpr std::chrono::seconds kAnswerLifetime{60};

// Writes answer and CR LF as the answer file name in $JobR (a name that
// IsAnswerFileName accepts), replacing it whole, owned by requester and
// readable by it alone (mode 0600: an answer tells whether a password is
// right, so the users group of $JobR must not read it). An existing file of that
// name owned by another account is never replaced. 0, or the errno of the
// failure (EINVAL for a refused name, EPERM for another account's file).
int WriteAnswerFile(QueueFs& fs, std::string_view name, std::string_view answer, uid_t requester);

// Answers a credentials request of requester: deciphers the password
// block with key, checks the credentials through the limiter and writes the answer
// file. True when the answer file was written; false otherwise, with
// nothing logged (the client then finds no answer). The password is wiped.
bool AnswerCredentialsRequest(QueueFs& fs, CredentialsRateLimiter& limiter,
                              const CredentialsServices& services, const CipherKeyInUse& key,
                              std::string_view user, std::string_view password_block,
                              std::string_view domain, std::string_view answer_name,
                              uid_t requester);

// Deletes every regular file "*.urr" (ASCII case-insensitive, not a
// dot-name) in $JobR whose last write plus kAnswerLifetime lies before now;
// folders, links and other entries are left alone. The number deleted, or
// the negated errno when $JobR cannot be listed or a file could not be
// deleted (the others are deleted all the same).
int PurgeRequestAnswers(QueueFs& fs, std::chrono::system_clock::time_point now);

}  // namespace vx::engine
