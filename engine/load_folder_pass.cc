#include "engine/load_folder_pass.h"

#include <algorithm>
#include <utility>

#include "engine/task_reports.h"
#include "platform/beneath.h"
#include "platform/path.h"
#include "store/task_rows.h"

namespace vx::engine {
namespace {

// Folders above run folders kept open at once: the domains, accounts and
// task names a queue holds are few beside its tasks.
constexpr std::size_t kOpenFolders = 256;

bool HasFile(const std::vector<FolderName>& entries, std::string_view name) {
  const auto found =
      std::lower_bound(entries.begin(), entries.end(), name,
                       [](const FolderName& entry, std::string_view n) { return entry.name < n; });
  return found != entries.end() && found->name == name && found->type == EntryType::kFile;
}

std::string ParentOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
}

std::string_view LeafOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

LoadFolderPass::LoadFolderPass(SubmissionContext& ctx) : ctx_(ctx), open_(ctx.fs, kOpenFolders) {}

bool LoadFolderPass::Prepare(std::string_view task_key, std::string* why) {
  std::string fault;
  bool prepared = false;
  bool run_listed = false;
  try {
    std::string run_rel;
    const TaskFileGeneral names = CheckedTaskFolderNames(ctx_, task_key, &run_rel);
    // An empty domain puts the account folder into the queue root, which
    // the queue folder check has made already.
    if (!names.domain.empty()) EnsureFolder(names, names.domain, "1");
    const std::string account = JoinPath(names.domain, names.user);
    EnsureFolder(names, account, "2");
    EnsureFolder(names, JoinPath(account, names.task_name), "3");
    OwnedFd run;
    std::vector<FolderName> files;
    run_listed = ListRunFolder(run_rel, &run, &files);
    bool made = run_listed && HasFile(files, kFolderCreationFileName);
    // Nothing is written into a run folder the server did not make.
    if (!made) {
      made = ctx_.folders.maker->CreateTaskFolder(names.user, names.domain,
                                                  JoinPath(ctx_.fs.root_path(), run_rel), "4");
      if (!made) fault = RunFolderFault(ctx_.fs, run_rel);
      if (made) {
        run_listed = ListRunFolder(run_rel, &run, &files);
        if (!run_listed) files.clear();
      }
    }
    if (made) {
      if (!HasFile(files, names.report_file + ".txt")) {
        ctx_.folders.reports->WriteRunEvent(task_key, kEventWaiting, "", 0, -1);
      }
      if (!HasFile(files, kActiveMarkerName))
        (void)ctx_.folders.marker->WriteActiveMarker(task_key);
      prepared = (run && InfoFileCurrent(task_key, run.get(), run_rel)) ||
                 ctx_.folders.info->WriteTaskInfoFile(task_key);
      if (!prepared) {
        fault = "The info file of the run folder \"" +
                EscapeForLog(JoinPath(ctx_.fs.root_path(), run_rel)) + "\" cannot be written.";
      }
    }
  } catch (const VxError& error) {
    LogFolderCheckError(ctx_, error);
    fault = error.description();
  }
  ListForLeftovers(task_key, run_listed);
  if (!prepared) *why = std::move(fault);
  return prepared;
}

std::vector<LeftoverFile> LoadFolderPass::TakeLeftovers() { return std::exchange(leftovers_, {}); }

void LoadFolderPass::Restart() {
  open_.Clear();
  folders_.clear();
  leftovers_.clear();
}

void LoadFolderPass::EnsureFolder(const TaskFileGeneral& names, const std::string& rel,
                                  std::string_view mode) {
  Folder& folder = folders_[rel];
  if (folder.made) return;
  if (!folder.listed) {
    std::vector<FolderName> entries;
    if (ListFolder(rel, &entries)) folder.made = HasFile(entries, kFolderCreationFileName);
  }
  if (folder.made) return;
  (void)ctx_.folders.maker->CreateTaskFolder(names.user, names.domain,
                                             JoinPath(ctx_.fs.root_path(), rel), mode);
  // Whether it was made is seen by the next task below it; until then every
  // task tries again, and logs again, as each would alone.
  folder.made = ctx_.fs.FileExists(JoinPath(rel, kFolderCreationFileName));
}

bool LoadFolderPass::ListFolder(const std::string& rel, std::vector<FolderName>* entries) {
  FsStatus status;
  const int fd = open_.Open(rel, &status);
  if (fd < 0 || !ctx_.fs.ListAt(fd, rel, entries).ok()) return false;
  CollectLeftoverFiles(rel, *entries, &leftovers_);
  folders_[rel].listed = true;
  return true;
}

bool LoadFolderPass::ListRunFolder(const std::string& rel, OwnedFd* fd,
                                   std::vector<FolderName>* entries) {
  const std::string parent_rel = ParentOf(rel);
  FsStatus status;
  const int parent = open_.Open(parent_rel, &status);
  if (parent < 0 || !ctx_.fs.OpenFolderAt(parent, parent_rel, LeafOf(rel), fd).ok() ||
      !ctx_.fs.ListAt(fd->get(), rel, entries).ok()) {
    fd->reset();
    return false;
  }
  CollectLeftoverFiles(rel, *entries, &leftovers_);
  return true;
}

bool LoadFolderPass::InfoFileCurrent(std::string_view task_key, int run_fd,
                                     const std::string& run_rel) const {
  std::string content;
  try {
    content = BuildInfoFile(ctx_.tables, task_key);
  } catch (const VxError&) {
    return false;  // the write reports it
  }
  std::string there;
  return ctx_.fs.ReadFileAt(run_fd, run_rel, kInfoFileName, content.size(), &there).ok() &&
         there == content;
}

void LoadFolderPass::ListForLeftovers(std::string_view task_key, bool run_listed) {
  std::string rel;
  try {
    const std::string rf = TaskRowReader(ctx_.tables, task_key).RunFolder();
    const std::string prefix = ctx_.fs.root_path() + "/";
    if (!rf.starts_with(prefix) || rf.size() == prefix.size()) return;
    rel = rf.substr(prefix.size());
  } catch (const VxError&) {
    return;
  }
  while (rel.ends_with('/')) rel.pop_back();
  if (!IsPlainRelativePath(rel)) return;
  // The run folder listed by the preparation is the task's own alone.
  if (run_listed) rel = ParentOf(rel);
  std::vector<FolderName> entries;
  for (; !rel.empty(); rel = ParentOf(rel)) {
    if (!folders_[rel].listed) (void)ListFolder(rel, &entries);
  }
}

}  // namespace vx::engine
