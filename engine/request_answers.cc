#include "engine/request_answers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "engine/queue_folders.h"
#include "engine/request_records.h"
#include "platform/ascii.h"
#include "platform/owned_fd.h"
#include "platform/path.h"
#include "platform/secret_wipe.h"
#include "store/text_cipher.h"

namespace vx::engine {
namespace {

// Owner read and write only: the answer tells whether a password is right,
// so no other client may read it. The folder's inherited entries are masked
// off by the group bits being empty.
constexpr mode_t kAnswerFileMode = 0600;
constexpr std::string_view kAnswerSuffix = ".urr";

bool HasAnswerSuffix(std::string_view name) {
  return name.size() > kAnswerSuffix.size() &&
         AsciiEqualsNoCase(name.substr(name.size() - kAnswerSuffix.size()), kAnswerSuffix);
}

// 0 when nothing of that name is in $JobR or it belongs to requester;
// EPERM when another account owns it; the errno when it cannot be checked.
// The entry is looked at, never followed.
int CheckExistingOwner(const QueueFs& fs, std::string_view name, uid_t requester) {
  OwnedFd folder;
  const FsStatus opened = fs.OpenFolder(kAnswerFolderName, &folder);
  if (!opened.ok()) return opened.error;
  struct stat st {};
  if (::fstatat(folder.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  return st.st_uid == requester ? 0 : EPERM;
}

}  // namespace

int WriteAnswerFile(QueueFs& fs, std::string_view name, std::string_view answer, uid_t requester) {
  if (!IsAnswerFileName(name)) return EINVAL;
  // Only the server writes into $JobR, so between this check and the rename
  // nothing but the server itself can put a file of that name there.
  if (const int owner_error = CheckExistingOwner(fs, name, requester); owner_error != 0) {
    return owner_error;
  }
  // Owner and mode are set on the temporary file before it takes the name,
  // so the answer is never readable by anyone but its requester.
  const BeforeRename hand_over = [requester](int fd) -> FsStatus {
    if (::fchown(fd, requester, static_cast<gid_t>(-1)) != 0 ||
        ::fchmod(fd, kAnswerFileMode) != 0) {
      return FsStatus{errno, "cannot hand the answer file to its requester"};
    }
    return {};
  };
  const std::string line = std::string(answer) + "\r\n";
  return fs.ReplaceFile(JoinPath(kAnswerFolderName, name), line, kAnswerFileMode, hand_over).error;
}

int PurgeRequestAnswers(QueueFs& fs, std::chrono::system_clock::time_point now) {
  std::vector<FolderEntry> entries;
  const FsStatus listed = fs.List(kAnswerFolderName, &entries);
  if (!listed.ok()) return -listed.error;
  int deleted = 0;
  int first_failure = 0;
  for (const FolderEntry& entry : entries) {
    // Folders and links were not written as answers; deleting them could
    // only fail, or remove what someone else put there.
    if (entry.type != EntryType::kFile || entry.name.front() == '.' ||
        !HasAnswerSuffix(entry.name) || !(entry.mtime + kAnswerLifetime < now)) {
      continue;
    }
    // One entry that cannot be deleted must not keep the later ones for
    // ever; one that went meanwhile is no failure.
    const FsStatus removed = fs.Remove(JoinPath(kAnswerFolderName, entry.name));
    if (removed.ok()) {
      ++deleted;
    } else if (removed.error != ENOENT && first_failure == 0) {
      first_failure = removed.error;
    }
  }
  return first_failure != 0 ? -first_failure : deleted;
}

bool AnswerCredentialsRequest(QueueFs& fs, CredentialsRateLimiter& limiter,
                              const CredentialsServices& services, const CipherKeyInUse& key,
                              std::string_view user, std::string_view password_block,
                              std::string_view domain, std::string_view answer_name,
                              uid_t requester) {
  if (!IsAnswerFileName(answer_name)) return false;
  std::string password;
  try {
    password = DecipherPassword(HexToText(password_block), key);
    const std::string answer = limiter.Check(requester, user, password, domain, services);
    WipeString(&password);
    return WriteAnswerFile(fs, answer_name, answer, requester) == 0;
  } catch (const std::exception&) {
    WipeString(&password);
    return false;
  }
}

}  // namespace vx::engine
