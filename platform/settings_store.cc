/*
 * Keeps typed settings in a folder tree, with one folder per key holding a text file of its
 * values, under a separate root for each hive. Reads take no lock: they load and parse the whole
 * file, relying on writers to swap in complete files by rename. Changes share one path that takes
 * the hive's lock, parses the current file, lets a callback edit the parsed values and replaces
 * the file if its text differs. A file that does not parse stops both value reads and changes.
 * Low-level helpers return errno values, which are turned into status codes on the way up.
 */
#include "platform/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>

#include "platform/ascii.h"
#include "platform/fd_write.h"
#include "platform/path.h"

#ifndef VX_DEFAULT_REGISTRY_ROOT
#error "VX_DEFAULT_REGISTRY_ROOT must name the machine settings root"
#endif

namespace vx {
namespace {

// The leading "." keeps the lock file apart from key folders, since an encoded key name escapes a
// leading ".".
constexpr std::string_view kLockFile = ".lock";
constexpr mode_t kDirMode = 0700;
// The mode of a first values file; a rewrite takes over the rights of the file it replaces.
constexpr mode_t kFileMode = 0600;

// The caller's other covers errors without a code of their own: EIO becomes kStatusReadFailed on a
// read path and kStatusWriteFailed on a write path. ENOTDIR counts as not found, because a plain
// file in the middle of a path means the key cannot exist.
int StatusFromErrno(int err, int other) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kStatusNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kStatusAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kStatusDiskFull;
    default:
      return other;
  }
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice, and the second close could hit a number reused
  // by another open.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The whole file into *bytes; 0 or the errno of the failure.
int ReadWholeFile(const std::string& path, std::string* bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // On a failed open *bytes keeps its old content, so a caller that goes on after ENOENT has to
  // clear it itself. The errno is copied into the result before the destructor of fd can change
  // it.
  if (!fd.ok()) return errno;
  bytes->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes->append(buf, static_cast<std::size_t>(n));
  }
}

// Makes a folder's entries durable; 0 or an errno.
int SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Gives the new file fd the group and rights of the file it replaces, so
// that a key shared with a group stays shared; 0 or an errno.
int KeepRightsOf(const std::string& replaced, int fd) {
  struct stat old_file;
  if (::lstat(replaced.c_str(), &old_file) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(old_file.st_mode)) return 0;  // nothing of a planted link or device is kept
  struct stat new_file;
  if (::fstat(fd, &new_file) != 0) return errno;
  // The group is set before the mode: with an old mode of 0640, the opposite order would briefly
  // give read access to the group the new file was created with. The chown is skipped when the
  // groups already match.
  if (new_file.st_gid != old_file.st_gid &&
      ::fchown(fd, static_cast<uid_t>(-1), old_file.st_gid) != 0) {
    return errno;
  }
  // fchmod is not subject to the umask, so the old permission bits come through exactly. The mask
  // drops set-id and sticky bits.
  return ::fchmod(fd, old_file.st_mode & 0777) == 0 ? 0 : errno;
}

// Replaces dir/values by a temp file that is synced and renamed over it, so
// that a crash or a concurrent reader never sees a half-written file.
int ReplaceValuesFile(const std::string& dir, std::string_view bytes) {
  std::string final_path = JoinPath(dir, kKeyValuesFile);
  // The temp file sits in the same folder as the target, because rename cannot replace a file
  // across filesystems.
  std::string temp_path = final_path + ".tmp." + std::to_string(::getpid());
  int err = 0;
  {
    Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (!fd.ok()) return StatusFromErrno(errno, kStatusWriteFailed);
    // The rights are settled while the file is still empty, so the values are never in it under
    // the wrong group or mode.
    err = KeepRightsOf(final_path, fd.get());
    if (err == 0) err = WriteAllToFd(fd.get(), bytes);
    // The data is synced before the rename; otherwise a crash could leave the final name pointing
    // at a file whose content had not reached the disk.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  }
  if (err == 0 && ::rename(temp_path.c_str(), final_path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp_path.c_str());
    return StatusFromErrno(err, kStatusWriteFailed);
  }
  err = SyncDir(dir);
  return err == 0 ? kStatusOk : StatusFromErrno(err, kStatusWriteFailed);
}

// Creates the folder and its missing parents with owner-only access.
int MakeDirs(const std::string& path) {
  // Starts at 1 to step over the leading "/", and runs to size() inclusive so that the last folder
  // is made too: "/a/b" makes "/a" at 2 and "/a/b" at 4. Folders that already exist keep their
  // rights.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// The exclusive write lock of one hive, held until destruction.
class HiveLock {
 public:
  HiveLock() = default;
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }

  // Creates the hive folder when missing and waits for the lock.
  int Acquire(const std::string& hive_dir) {
    // The lock file lives in the hive folder, so the folder must exist first. Call this once per
    // object, as a second call would overwrite fd_ without closing it.
    int err = MakeDirs(hive_dir);
    if (err != 0) return StatusFromErrno(err, kStatusWriteFailed);
    std::string path = JoinPath(hive_dir, kLockFile);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd_ < 0) return StatusFromErrno(errno, kStatusWriteFailed);
    // A signal can interrupt the wait, which then starts again. Each Acquire opens the file anew,
    // so the lock also excludes other threads of this process.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return StatusFromErrno(errno, kStatusWriteFailed);
    }
    return kStatusOk;
  }

 private:
  int fd_ = -1;
};

std::string JoinKeyNames(const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& name : names) {
    if (!path.empty()) path.push_back('\\');
    path.append(name);
  }
  return path;
}

// Reads and parses the key's file. A key folder without a file yet (a
// creation cut short) holds no values; *raw is then empty.
int ReadKey(const std::string& dir, const std::string& spelled, KeyFile* file, std::string* raw,
            SettingsStore::CorruptFileReports& reports) {
  std::string path = JoinPath(dir, kKeyValuesFile);
  int err = ReadWholeFile(path, raw);
  // ENOENT can mean a missing file or a missing folder. The stat tells them apart: an existing
  // folder is a key without values, while a missing one makes the key not found.
  if (err == ENOENT) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return StatusFromErrno(errno, kStatusReadFailed);
    if (!S_ISDIR(st.st_mode)) return kStatusNotFound;
    raw->clear();
    file->path = spelled;
    file->values.clear();
    return kStatusOk;
  }
  if (err != 0) return StatusFromErrno(err, kStatusReadFailed);
  if (!ParseKeyFile(*raw, file)) {
    // The parse failure is returned as an error instead of an empty key, which keeps UpdateKey
    // from writing a fresh file over content it could not read.
    reports.ReportOnce(path);
    return kStatusCorrupt;
  }
  return kStatusOk;
}

// Under the hive lock: creates the key when asked, applies change to its
// values and replaces the file unless the bytes come out the same.
int UpdateKey(const std::string& hive_dir, const std::vector<std::string>& names, bool create,
              SettingsStore::CorruptFileReports& reports,
              const std::function<int(KeyFile&)>& change) {
  // Held across the read, the change and the replacement, so that two writers cannot both start
  // from the same old content and lose one change. Taking it creates the hive folder even when the
  // key then turns out to be missing.
  HiveLock lock;
  int status = lock.Acquire(hive_dir);
  if (status != kStatusOk) return status;

  std::string dir = hive_dir;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string parent = dir;
    dir = JoinPath(dir, EncodeKeyName(names[i]));
    // Without create the loop just builds the path, and a missing key surfaces as kStatusNotFound
    // from ReadKey below.
    if (!create) continue;
    if (::mkdir(dir.c_str(), kDirMode) == 0) {
      KeyFile fresh;
      // Each new level records its own path as spelt by the caller: for the names A, B, C the
      // folder made at i = 1 stores "A\B". ListSubkeys later takes the spelling from there.
      fresh.path = JoinKeyNames({names.begin(), names.begin() + static_cast<long>(i) + 1});
      status = ReplaceValuesFile(dir, SerializeKeyFile(fresh));
      if (status != kStatusOk) return status;
      // The new folder's entry lives in its parent, so syncing the folder itself would not make
      // the entry durable.
      int err = SyncDir(parent);
      if (err != 0) return StatusFromErrno(err, kStatusWriteFailed);
    } else if (errno != EEXIST) {
      return StatusFromErrno(errno, kStatusWriteFailed);
    }
  }

  KeyFile file;
  std::string raw;
  status = ReadKey(dir, JoinKeyNames(names), &file, &raw, reports);
  if (status != kStatusOk) return status;
  // A status other than kStatusOk from change ends the update here with the file untouched.
  status = change(file);
  if (status != kStatusOk) return status;
  std::string bytes = SerializeKeyFile(file);
  // For a key folder without a file raw is empty while the serialized text has at least its header
  // line, so an interrupted creation gets its file here.
  if (bytes == raw) return kStatusOk;  // nothing changed: spare the rewrite and fsyncs
  return ReplaceValuesFile(dir, bytes);
}

// Relative values are passed over, as they would make the store depend on the working directory.
// secure_getenv yields null in a set-id process, which then falls through to the password entry of
// the effective user. The last resort is still an absolute path.
std::string UserConfigHome() {
  const char* xdg = ::secure_getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = ::secure_getenv("HOME");
  if (home != nullptr && home[0] == '/') return JoinPath(home, ".config");
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return JoinPath(pw->pw_dir, ".config");
  }
  return "/nonexistent/.config";
}

}  // namespace

std::string StatusText(int status) {
  switch (status) {
    case kStatusOk:
      return "success";
    case kStatusNotFound:
      return "not found";
    case kStatusAccessDenied:
      return "access denied";
    case kStatusInvalidParameter:
      return "invalid parameter";
    case kStatusDiskFull:
      return "disk full";
    case kStatusReadFailed:
      return "read failed";
    case kStatusWriteFailed:
      return "write failed";
    case kStatusCorrupt:
      return "settings file corrupt";
    default:
      return "error " + std::to_string(status);
  }
}

std::string_view HiveName(Hive hive) {
  return hive == Hive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

HiveDirs HiveDirsUnder(std::string_view root) {
  return {JoinPath(root, HiveName(Hive::kLocalMachine)),
          JoinPath(root, HiveName(Hive::kCurrentUser))};
}

// The override puts both hives under one root, and an empty variable counts as unset. Otherwise
// the machine hive uses the built-in root and the user hive lies below the user's configuration
// folder.
HiveDirs HiveDirsFromEnvironment() {
  const char* root = ::secure_getenv("VX_REGISTRY_ROOT");
  if (root != nullptr && root[0] != '\0') return HiveDirsUnder(root);
  return {JoinPath(VX_DEFAULT_REGISTRY_ROOT, HiveName(Hive::kLocalMachine)),
          JoinPath(JoinPath(UserConfigHome(), "vxserv/registry"), HiveName(Hive::kCurrentUser))};
}

void SettingsStore::CorruptFileReports::ReportOnce(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // insert reports whether the path was new, so repeated reads of the same broken file print one
  // message. The mutex guards the set against callers on several threads.
  if (reported_.insert(path).second) {
    std::fprintf(stderr,
                 "settings store: %s does not parse; its values are ignored and not "
                 "overwritten\n",
                 path.c_str());
  }
}

SettingsStore::SettingsStore(HiveDirs dirs) : dirs_(std::move(dirs)) {}

const std::string& SettingsStore::HiveDir(Hive hive) const {
  return hive == Hive::kLocalMachine ? dirs_.local_machine : dirs_.current_user;
}

// Computes the path without touching the disk. Encoding folds ASCII case, so "Soft\Vx" and
// "SOFT\vx" both lead to soft/vx under the hive folder; an empty key gives the hive folder itself.
std::string SettingsStore::KeyDir(Hive hive, std::string_view key) const {
  std::string dir = HiveDir(hive);
  for (const std::string& name : SplitKeyPath(key)) dir = JoinPath(dir, EncodeKeyName(name));
  return dir;
}

int SettingsStore::OpenKey(Hive hive, std::string_view key) const {
  std::string dir = KeyDir(hive, key);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return StatusFromErrno(errno, kStatusReadFailed);
  if (!S_ISDIR(st.st_mode)) return kStatusNotFound;
  // Asks for read and write access under the effective ids. An account that may merely read a
  // shared key therefore gets kStatusAccessDenied here, though QueryValue can still succeed for
  // it.
  if (::faccessat(AT_FDCWD, dir.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return StatusFromErrno(errno, kStatusReadFailed);
  }
  std::string file = JoinPath(dir, kKeyValuesFile);
  // A missing values file is accepted, in line with ReadKey, which treats such a key as empty.
  if (::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    return StatusFromErrno(errno, kStatusReadFailed);
  }
  return kStatusOk;
}

int SettingsStore::CreateKey(Hive hive, std::string_view key) {
  // The callback changes nothing, so creating a key that already exists leaves its values alone. A
  // corrupt file still makes the call fail.
  return UpdateKey(HiveDir(hive), SplitKeyPath(key), true, corrupt_reports_,
                   [](KeyFile&) { return kStatusOk; });
}

int SettingsStore::QueryValue(Hive hive, std::string_view key, std::string_view name,
                              RegValue* value) const {
  KeyFile file;
  std::string raw;
  int status =
      ReadKey(KeyDir(hive, key), JoinKeyNames(SplitKeyPath(key)), &file, &raw, corrupt_reports_);
  if (status != kStatusOk) return status;
  const NamedValue* found = FindValue(file, name);
  // A missing value and a missing key give the same status, and *value is left as it was in both
  // cases.
  if (found == nullptr) return kStatusNotFound;
  *value = found->value;
  return kStatusOk;
}

int SettingsStore::SetValue(Hive hive, std::string_view key, std::string_view name,
                            const RegValue& value) {
  return UpdateKey(HiveDir(hive), SplitKeyPath(key), false, corrupt_reports_, [&](KeyFile& file) {
    if (NamedValue* existing = FindValue(file, name)) {
      // The stored name keeps its first spelling, since names match regardless of ASCII case. If
      // the name is repeated, the first copy is changed, which is also the one QueryValue returns.
      existing->value = value;
    } else {
      file.values.push_back({std::string(name), value});
    }
    return kStatusOk;
  });
}

int SettingsStore::DeleteValue(Hive hive, std::string_view key, std::string_view name) {
  return UpdateKey(HiveDir(hive), SplitKeyPath(key), false, corrupt_reports_, [&](KeyFile& file) {
    // A hand-edited file may repeat a name; all copies go, so that none
    // shows through after the delete.
    auto removed = std::erase_if(
        file.values, [&](const NamedValue& v) { return AsciiEqualsNoCase(v.name, name); });
    // kStatusNotFound also makes UpdateKey return before it writes.
    return removed == 0 ? kStatusNotFound : kStatusOk;
  });
}

int SettingsStore::CompareAndSetDword(Hive hive, std::string_view key, std::string_view name,
                                      std::uint32_t expected, std::uint32_t desired, bool* swapped,
                                      std::uint32_t* found) {
  *swapped = false;
  int status =
      UpdateKey(HiveDir(hive), SplitKeyPath(key), false, corrupt_reports_, [&](KeyFile& file) {
        NamedValue* existing = FindValue(file, name);
        // A value of another type is neither converted nor overwritten: the call succeeds with
        // *swapped false and *found unset.
        if (existing != nullptr && existing->value.type != kRegDword) return kStatusOk;
        // A missing value compares as 0, so with expected 0 and desired 1 the first caller adds
        // the value and swaps; a second caller, waiting on the hive lock, then finds 1 and does
        // not.
        std::uint32_t current =
            existing == nullptr ? 0 : static_cast<std::uint32_t>(existing->value.number);
        if (found != nullptr) *found = current;
        if (current != expected) return kStatusOk;
        if (existing != nullptr) {
          existing->value = RegValue::Dword(desired);
        } else {
          file.values.push_back({std::string(name), RegValue::Dword(desired)});
        }
        *swapped = true;
        return kStatusOk;
      });
  if (status != kStatusOk) *swapped = false;  // the new value never reached the file
  return status;
}

int SettingsStore::ListValues(Hive hive, std::string_view key,
                              std::vector<NamedValue>* values) const {
  KeyFile file;
  std::string raw;
  int status =
      ReadKey(KeyDir(hive, key), JoinKeyNames(SplitKeyPath(key)), &file, &raw, corrupt_reports_);
  // *values is replaced only after a successful read, and repeated names are listed as they stand
  // in the file.
  if (status != kStatusOk) return status;
  *values = std::move(file.values);
  return kStatusOk;
}

int SettingsStore::ListSubkeys(Hive hive, std::string_view key,
                               std::vector<std::string>* names) const {
  std::string dir = KeyDir(hive, key);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return StatusFromErrno(errno, kStatusReadFailed);
  names->clear();
  while (const dirent* entry = ::readdir(d)) {
    std::string_view folder = entry->d_name;
    // Key folders never start with "." (it is escaped); ".lock" and "." do.
    if (folder.empty() || folder.front() == '.') continue;
    struct stat st;
    // Links are not followed, so a link to a folder is not listed. An entry that vanished since
    // readdir is skipped as well.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    // The subkey's file remembers the spelling it was created with.
    std::string name = DecodeKeyName(folder);
    std::string bytes;
    KeyFile file;
    if (ReadWholeFile(JoinPath(JoinPath(dir, folder), kKeyValuesFile), &bytes) == 0 &&
        ParseKeyFile(bytes, &file)) {
      std::vector<std::string> spelled = SplitKeyPath(file.path);
      // The recorded spelling is used only if it encodes back to this folder's name: "ServPath" is
      // accepted for "servpath", but a file copied from another key is not. Otherwise the decoded,
      // lower-case name stands.
      if (!spelled.empty() && EncodeKeyName(spelled.back()) == folder) name = spelled.back();
    }
    names->push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no useful order, so the names are sorted by their lower-case form to keep the
  // listing stable.
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    return AsciiLower(a) < AsciiLower(b);
  });
  return kStatusOk;
}

}  // namespace vx
