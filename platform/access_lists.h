// Access lists of files and folders as POSIX ACLs. Callers speak in
// Windows access masks and account names; a folder's own rights go into its
// access list and the rights of what is created in it into its default list.
// What POSIX cannot say is left out: deny entries, entry order, DELETE
// without write on the parent, and separate inheritance for files and
// subfolders (a default list shapes both; files are created without x bits,
// so those drop off for files).
//
// Rights are only ever changed through an open descriptor, never by a path
// that could be swapped for a link between the check and the change.
#pragma once

#include <sys/acl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/accounts.h"

namespace vx {

// The Windows access masks callers pass.
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kDeleteRight = 0x00010000;  // has no POSIX form: dropped

// The rwx bits (4 2 1) a mask gives on a folder: ALL rwx, READ r-x,
// WRITE -wx, EXECUTE --x.
unsigned FolderRights(uint32_t mask);
// The rwx bits a mask gives on a file: ALL rwx, READ r--, WRITE -w-,
// EXECUTE --x.
unsigned FileRights(uint32_t mask);

// An acl_t that frees itself.
class OwnedAcl {
 public:
  explicit OwnedAcl(acl_t acl = nullptr) : acl_(acl) {}
  OwnedAcl(OwnedAcl&& other) noexcept : acl_(std::exchange(other.acl_, nullptr)) {}
  OwnedAcl& operator=(OwnedAcl&& other) noexcept {
    if (this != &other) reset(std::exchange(other.acl_, nullptr));
    return *this;
  }
  OwnedAcl(const OwnedAcl&) = delete;
  OwnedAcl& operator=(const OwnedAcl&) = delete;
  ~OwnedAcl() { reset(); }

  // The list; null when none is held.
  acl_t get() const { return acl_; }
  // For the libacl calls that may move the list.
  acl_t* address() { return &acl_; }
  explicit operator bool() const { return acl_ != nullptr; }
  // Frees the held list and takes acl instead.
  void reset(acl_t acl = nullptr) {
    if (acl_ != nullptr) acl_free(acl_);
    acl_ = acl;
  }

 private:
  acl_t acl_;
};

// Whether a file system holds access lists.
enum class AclSupport {
  kSupported,
  kUnsupported,  // no ACLs there (EOPNOTSUPP) or a network file system
  kFailed,       // the probe itself failed: neither answer can be trusted
};

// A probe's answer.
struct AclProbe {
  AclSupport support = AclSupport::kFailed;
  int error = 0;            // errno when kFailed
  std::string file_system;  // GetFileSystemName of the descriptor
};

// The file system's name for messages ("ext4", "tmpfs", "nfs", ... or its
// magic number in hex); empty when it cannot be queried.
std::string GetFileSystemName(int fd);

// The system calls behind access lists; tests override single calls to
// make them fail. Calls return 0 or -1 with errno, lists null with errno.
class AccessListCalls {
 public:
  virtual ~AccessListCalls() = default;
  // Whether fd's file system holds access lists.
  virtual AclProbe Probe(int fd) const;
  // The access list of fd.
  virtual acl_t ReadAccess(int fd) const;
  // The default list of folder fd (empty when it has none).
  virtual acl_t ReadDefault(int fd) const;
  // Sets the access list of fd.
  virtual int WriteAccess(int fd, acl_t acl) const;
  // Sets the default list of folder fd.
  virtual int WriteDefault(int fd, acl_t acl) const;
  // Removes the default list of folder fd.
  virtual int RemoveDefault(int fd) const;
};

// The real calls: acl_*_fd, and for default lists acl_*_file on the
// descriptor's /proc/self/fd link.
const AccessListCalls& SystemAccessListCalls();

// What rights are changed on: an open file or folder (not O_PATH), and its
// path for the texts.
struct RightsTarget {
  int fd = -1;
  std::string path;
};

// Opens folder name in dir_fd for a rights change: O_DIRECTORY|O_NOFOLLOW,
// so a link in its place fails. name is one path component ("." for dir_fd
// itself). The descriptor, or -errno.
int OpenFolderForRights(int dir_fd, std::string_view name);
// Opens file name in dir_fd for a rights change without following a link
// and without blocking on a FIFO; only a regular file with one name is
// taken (-EINVAL otherwise, -EMLINK when hard-linked: its other names would
// change too). The descriptor, or -errno.
int OpenFileForRights(int dir_fd, std::string_view name);

// The inheritable pair for account: its default entry with the file rights
// of file_mask first, then its access entry with the folder rights of
// folder_mask. For kOther the other entries are set. Empty on success, else
// the last failure ("First AddAce1 failed <errno>", "Second AddAce2 failed
// <errno>"); a failing first entry does not stop the second.
std::string AddFolderAces(acl_t* access, acl_t* inherited, const AccountId& account,
                          uint32_t file_mask, uint32_t folder_mask);

// Rebuilds the lists of target on a file system that holds them. Without
// account: only the owner keeps rights (folders rwx, files rw-) and the
// default list goes. With account: its entries are dropped from both lists
// and its new ones added (one access entry with file_mask when folder_mask
// is 0 or target is a file, else the pair of AddFolderAces); entries of
// other accounts stay. "1", or "0 Error: ..." with the list unchanged.
std::string RebuildAccessLists(const RightsTarget& target, const std::optional<AccountId>& account,
                               uint32_t file_mask, uint32_t folder_mask,
                               const AccessListCalls& calls = SystemAccessListCalls());

// Looks account up as hint (GetAccountSid) and rebuilds target's lists:
// add 0 empties them, add 1 replaces the account's entries. Results: "1"
// for add 0; the text of GetAccountSid for add 1; "0 GetSID:" and that text
// for an unknown account (nothing changed); "0 Error: Unable to Get the File
// Security Descriptor" when the lists or the file system cannot be read;
// "0 Error: Unable to Set New Security Descriptor  to File : <path>" when
// they cannot be written. On a file system without access lists: "1", and
// add 0 leaves only the owner's mode bits.
std::string SetFilePermissions(const RightsTarget& target, std::string_view account,
                               AccountKind hint, uint32_t file_mask, uint32_t folder_mask, int add,
                               const AccessListCalls& calls = SystemAccessListCalls(),
                               const AccountDatabase& accounts = SystemAccountDatabase());

}  // namespace vx
