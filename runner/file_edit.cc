#include "runner/file_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ascii.h"
#include "platform/command_line.h"
#include "platform/fd_write.h"
#include "platform/path.h"
#include "runner/step_environment.h"
#include "runner/task_files.h"

namespace vx::runner {
namespace {

bool IsBlankText(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos;
}

std::string PathOf(std::string_view name, const EditFiles& files) {
  if (files.folder.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  return JoinPath(files.folder, name);
}

// The words of a replace command.
struct ReplaceWords {
  std::string find;
  std::string replacement;
  std::string input;
  std::string output;
};

// Splits the arguments; 0 when they are complete, else the failure's code
// with its message.
int SplitReplaceWords(std::string_view arguments, ReplaceWords* words, std::string* message) {
  std::string after_find, after_replacement, after_input, after_output;
  words->find = SplitProgramAndArgs(arguments, &after_find, true);
  if (words->find.empty()) {
    *message = "Empty command line\r\n";
    return kEditNoFindText;
  }
  if (IsBlankText(after_find)) {
    *message = "Second change parameter missing\r\n";
    return kEditNoReplacement;
  }
  words->replacement = SplitProgramAndArgs(after_find, &after_replacement, true);
  words->input = SplitProgramAndArgs(after_replacement, &after_input, true);
  words->output = SplitProgramAndArgs(after_input, &after_output, true);
  if (!IsBlankText(after_output)) {
    *message = "Too much parameters\r\n";
    return kEditTooManyWords;
  }
  if (words->output.empty()) words->output = words->input;
  return 0;
}

// The outcome of loading an input file.
struct Loaded {
  int code = kEditLoaded;  // kEditLoaded, or the failure's code
  int error = 0;           // errno of a read error
  std::int64_t size = 0;
  std::string text;
};

// Reads the input file as the identity already in force. Only a regular
// file that the identity can open counts; the open never blocks.
Loaded LoadInput(const std::string& path) {
  Loaded loaded;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (fd >= 0) ::close(fd);
    loaded.code = kEditNoInputFile;
    return loaded;
  }
  loaded.size = status.st_size;
  if (loaded.size > kMaxEditFileBytes) {
    ::close(fd);
    loaded.code = kEditFileTooLarge;
    return loaded;
  }
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      loaded.code = kEditReadError;
      loaded.error = errno;
      break;
    }
    loaded.text.append(buffer, static_cast<std::size_t>(got));
    // A file that grew while it was read is measured again.
    if (static_cast<std::int64_t>(loaded.text.size()) > kMaxEditFileBytes) {
      loaded.code = kEditFileTooLarge;
      loaded.size = static_cast<std::int64_t>(loaded.text.size());
      break;
    }
  }
  ::close(fd);
  return loaded;
}

// The permission bits the saved file gets: the old file's, else what a new
// file would get under the process's umask.
mode_t SavedMode(const struct stat* old_status) {
  if (old_status != nullptr) return old_status->st_mode & 0777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Writes text over path through a temporary file in its folder and a rename,
// as the identity already in force: 0, kEditWriteFailed or kEditRenameFailed.
int ReplaceFileContent(const std::string& path, std::string_view text) {
  struct stat old_status {};
  const bool exists = ::lstat(path.c_str(), &old_status) == 0;
  // Only a regular file is replaced; a link, a folder or a device stays.
  if (exists && !S_ISREG(old_status.st_mode)) return kEditRenameFailed;

  std::string temporary = JoinPath(FolderOf(path), ".vxedit.XXXXXX");
  // mkostemp creates exclusively, so a planted link is never followed.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return kEditWriteFailed;
  const bool written = vx::WriteAllToFd(fd, text) == 0 &&
                       ::fchmod(fd, SavedMode(exists ? &old_status : nullptr)) == 0 &&
                       ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written) {
    ::unlink(temporary.c_str());
    return kEditWriteFailed;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return kEditRenameFailed;
  }
  return 0;
}

}  // namespace

std::string ReplaceAll(std::string_view text, std::string_view find, std::string_view replacement,
                       bool ignore_case) {
  if (find.empty()) return std::string(text);
  // ASCII folding keeps every byte's place, so positions in the folded
  // copies are positions in the text.
  const std::string folded_text = ignore_case ? AsciiUpper(text) : std::string();
  const std::string folded_find = ignore_case ? AsciiUpper(find) : std::string();
  const std::string_view haystack = ignore_case ? std::string_view(folded_text) : text;
  const std::string_view needle = ignore_case ? std::string_view(folded_find) : find;

  std::string result;
  std::size_t from = 0;
  for (std::size_t found = haystack.find(needle); found != std::string_view::npos;
       found = haystack.find(needle, from)) {
    result.append(text.substr(from, found - from));
    result.append(replacement);
    from = found + needle.size();
  }
  result.append(text.substr(from));
  return result;
}

int SaveEditedFile(PendingEdit* pending, const EditFiles& files, std::string* message) {
  message->clear();
  if (!pending->pending()) return kEditNothingToSave;
  int code = kEditWriteFailed;
  {
    ScopedFileIdentity as_task(files.identity.uid, files.identity.gid, files.identity.groups);
    if (as_task.ok()) code = ReplaceFileContent(PathOf(pending->output_name, files), pending->text);
  }
  if (code != 0) {
    *message = "ERROR - File NOT saved: " + pending->output_name + "\r\n";
    return code;
  }
  *message = "File " + pending->output_name + " (" + std::to_string(pending->text.size()) +
             " bytes) saved\r\n";
  pending->output_name.clear();
  pending->text.clear();
  return kEditSaved;
}

int EditFileReplace(std::string_view arguments, EditMode mode, PendingEdit* pending,
                    const EditFiles& files, std::string* message) {
  message->clear();
  if (mode == EditMode::kSavePending) return SaveEditedFile(pending, files, message);

  ReplaceWords words;
  if (const int failed = SplitReplaceWords(arguments, &words, message); failed != 0) return failed;

  int result = kEditReplaced;
  if (!words.input.empty()) {
    std::string save_message;
    // An edit that cannot be saved stays pending and stops this one, so it
    // is neither lost nor reported as a success.
    if (const int saved = SaveEditedFile(pending, files, &save_message); saved < 0) {
      *message = save_message;
      return saved;
    }
    Loaded loaded;
    {
      ScopedFileIdentity as_task(files.identity.uid, files.identity.gid, files.identity.groups);
      if (as_task.ok()) {
        loaded = LoadInput(PathOf(words.input, files));
      } else {
        loaded.code = kEditNoInputFile;
      }
    }
    switch (loaded.code) {
      case kEditLoaded:
        break;
      case kEditNoInputFile:
        *message = "Error on input file " + words.input + "\r\n";
        return kEditNoInputFile;
      case kEditFileTooLarge:
        *message = "Edit file > 5.000.000 bytes - " + words.input + " (" +
                   std::to_string(loaded.size) + " bytes)\r\n";
        return kEditFileTooLarge;
      default:
        *message = save_message + "\r\nError code=" + std::to_string(loaded.code) + "/" +
                   std::to_string(loaded.error) + " " + std::strerror(loaded.error);
        return loaded.code;
    }
    pending->output_name = words.output;
    pending->text = std::move(loaded.text);
    *message = save_message + "\r\nFile " + words.output + " opened (" +
               std::to_string(pending->text.size()) + " bytes)\r\n";
    result = kEditLoaded;
  }

  if (!pending->pending()) {
    *message += "Edit file missing";
    return kEditNoPendingEdit;
  }
  pending->text = ReplaceAll(pending->text, words.find, words.replacement,
                             mode == EditMode::kReplaceIgnoreCase);
  *message += "Replace succesful (" + std::to_string(pending->text.size()) + " bytes)";
  return result;
}

EditFiles EditFilesForRun(const RunState& state) {
  EditFiles files;
  files.folder = ExpandVariables(state.environment, TrimField(state.record.work_dir),
                                 &state.keys->env, false, *state.clock);
  if (files.folder.empty()) files.folder = state.run_folder;
  files.identity = TaskFileIdentity(state);
  return files;
}

}  // namespace vx::runner
