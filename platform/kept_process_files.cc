#include "platform/kept_process_files.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <string_view>

#include "platform/dir_entries.h"

namespace vx {
namespace {

constexpr std::size_t kReadPiece = 4096;

// The open file's whole text from its start; false on a failed read, which
// is what a file of a process that has ended gives (ESRCH). A file the
// kernel writes out in one piece (stat, io, status) has come whole once a
// read leaves room in the buffer; a list (children) may need more reads
// until one gives nothing.
bool ReadFromStart(int fd, bool one_piece, std::string* text) {
  text->clear();
  for (;;) {
    const std::size_t used = text->size();
    text->resize(used + kReadPiece);
    const ssize_t got = ::pread(fd, text->data() + used, kReadPiece, static_cast<off_t>(used));
    if (got < 0 && errno == EINTR) {
      text->resize(used);
      continue;
    }
    text->resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got <= 0) return got == 0;
    if (one_piece && static_cast<std::size_t>(got) < kReadPiece) return true;
  }
}

// The thread ids of the open task folder, listed from its start; false on a
// failed listing, which is what the folder of a process that has ended
// gives (ENOENT).
bool ListFromStart(int fd, std::vector<pid_t>* threads) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  threads->clear();
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      pid_t tid = 0;
      const auto [stop, error] = std::from_chars(name.data(), name.data() + name.size(), tid);
      if (error == std::errc() && stop == name.data() + name.size()) threads->push_back(tid);
    }
  }
}

}  // namespace

std::size_t KeptProcessFiles::KeyHash::operator()(const Key& key) const {
  const auto pid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.pid));
  const auto tid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.tid));
  return std::hash<std::uint64_t>()((pid << 32 | tid) * 8 +
                                    static_cast<std::uint64_t>(key.file + 1));
}

template <typename PathOf, typename Read>
bool KeptProcessFiles::ReadKept(const Key& key, PathOf path_of, int open_flags, Read read_again) {
  if (const auto kept = files_.find(key); kept != files_.end()) {
    kept->second.read_this_round = true;
    if (read_again(kept->second.fd.get())) return true;
    // The process it was opened for has ended, and the pid may name another
    // process by now: none of the files kept for the pid describe that one.
    std::erase_if(files_, [&](const auto& entry) { return entry.first.pid == key.pid; });
  }
  OwnedFd fd(::open(path_of().c_str(), O_RDONLY | O_CLOEXEC | open_flags));
  if (!fd || !read_again(fd.get())) return false;
  // The children file of a thread that has ended reads as empty rather than
  // as gone, so it cannot tell a reused thread id; only the first thread's is
  // kept, whose process is read (and found gone) before its children.
  const bool tells_its_end =
      key.file != static_cast<int>(File::kThreadChildren) || key.tid == key.pid;
  if (tells_its_end && files_.size() < most_kept_) files_.emplace(key, Kept{std::move(fd), true});
  return true;
}

bool KeptProcessFiles::ReadFile(pid_t pid, pid_t tid, File file, std::string* text) {
  const bool one_piece = file != File::kThreadChildren;
  return ReadKept(
      Key{pid, tid, static_cast<int>(file)}, [&] { return ProcFilePath(pid, tid, file); }, 0,
      [one_piece, text](int fd) { return ReadFromStart(fd, one_piece, text); });
}

bool KeptProcessFiles::ListThreads(pid_t pid, std::vector<pid_t>* threads) {
  return ReadKept(
      Key{pid, 0, kTaskFolder}, [pid] { return "/proc/" + std::to_string(pid) + "/task"; },
      O_DIRECTORY, [threads](int fd) { return ListFromStart(fd, threads); });
}

void KeptProcessFiles::NewRound() {
  std::erase_if(files_, [](const auto& entry) { return !entry.second.read_this_round; });
  for (auto& [key, kept] : files_) kept.read_this_round = false;
}

}  // namespace vx
