#include "engine/load_folder_pass.h"

#include <algorithm>
#include <utility>

#include "engine/task_reports.h"
#include "platform/beneath.h"
#include "platform/path.h"
#include "store/task_rows.h"

namespace vx::engine {
namespace {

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

}  // namespace

LoadFolderPass::LoadFolderPass(SubmissionContext& ctx, std::size_t batch_tasks)
    : ctx_(ctx), batch_tasks_(std::max<std::size_t>(batch_tasks, 1)) {}

void LoadFolderPass::Foresee(std::span<const std::string> task_keys) {
  ForgetLooksAhead();
  foreseen_.assign(task_keys.begin(), task_keys.end());
}

bool LoadFolderPass::Prepare(std::string_view task_key, std::string* why) {
  std::optional<LookAhead> ahead = TakeLookAhead(task_key);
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
    RunFolderLook run = LookIntoRun(run_rel, std::move(ahead));
    run_listed = run.listed;
    bool made = run_listed && HasFile(run.entries, kFolderCreationFileName);
    // Nothing is written into a run folder the server did not make.
    if (!made) {
      made = ctx_.folders.maker->CreateTaskFolder(names.user, names.domain,
                                                  JoinPath(ctx_.fs.root_path(), run_rel), "4");
      if (!made) fault = RunFolderFault(ctx_.fs, run_rel);
      if (made) {
        run = LookIntoRun(run_rel, std::nullopt);
        run_listed = run.listed;
      }
    }
    if (made) {
      if (!HasFile(run.entries, names.report_file + ".txt")) {
        ctx_.folders.reports->WriteRunEvent(task_key, kEventWaiting, "", 0, -1);
      }
      if (!HasFile(run.entries, kActiveMarkerName))
        (void)ctx_.folders.marker->WriteActiveMarker(task_key);
      prepared = (run.listed && InfoFileCurrent(task_key, run)) ||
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
  folders_.clear();
  leftovers_.clear();
  ForgetLooksAhead();
}

void LoadFolderPass::ForgetLooksAhead() {
  foreseen_.clear();
  next_ = 0;
  current_ = Batch{};
  coming_ = Batch{};  // its reads not taken are dropped
  listed_ahead_.clear();
  folders_coming_.clear();
}

LoadFolderPass::Batch LoadFolderPass::OrderBatch(std::size_t begin) {
  Batch batch;
  batch.begin = begin;
  batch.looks.resize(std::min(foreseen_.size() - begin, batch_tasks_));
  SurveyOrder order;
  for (std::size_t i = 0; i < batch.looks.size(); ++i) {
    // The folder the task's RF cell names is read ahead unchecked: the
    // reads stay below the root, and Prepare checks the task's names and
    // takes what was read only for the run folder it checked.
    std::optional<std::string> found = RunFolderOfCell(foreseen_[begin + i]);
    if (!found) continue;
    std::string rel = std::move(*found);
    for (std::string folder = ParentOf(rel); !folder.empty(); folder = ParentOf(folder)) {
      const auto known = folders_.find(folder);
      if ((known != folders_.end() && known->second.listed) || listed_ahead_.contains(folder) ||
          !folders_coming_.insert(folder).second) {
        continue;
      }
      order.folders.push_back(folder);
    }
    order.run_folders.push_back(rel);
    batch.surveyed.push_back(i);
    batch.looks[i].rel = std::move(rel);
  }
  batch.folders = order.folders;
  // The caller's thread is the last reader, once it needs the batch.
  batch.survey = Survey(ctx_.fs, std::move(order), std::max(SurveyWorkers() - 1, 1));
  return batch;
}

void LoadFolderPass::TakeIn(Batch batch) {
  SurveyFindings found = batch.survey.Finish();
  for (std::size_t k = 0; k < batch.surveyed.size(); ++k) {
    batch.looks[batch.surveyed[k]].look = std::move(found.run_folders[k]);
  }
  for (std::size_t k = 0; k < batch.folders.size(); ++k) {
    const std::string& folder = batch.folders[k];
    folders_coming_.erase(folder);
    // A folder that could not be listed ahead is listed when it is needed;
    // one listed meanwhile needs no second listing.
    const auto known = folders_.find(folder);
    if (found.folders[k] && (known == folders_.end() || !known->second.listed)) {
      listed_ahead_.emplace(folder, std::move(*found.folders[k]));
    }
  }
  current_ = std::move(batch);
}

void LoadFolderPass::PassOver(std::string_view task_key) { (void)TakeLookAhead(task_key); }

std::optional<LoadFolderPass::LookAhead> LoadFolderPass::TakeLookAhead(std::string_view task_key) {
  if (next_ >= foreseen_.size() || foreseen_[next_] != task_key) return std::nullopt;
  if (next_ >= current_.begin + current_.looks.size()) {
    // The coming batch always starts where the current one ends: next_
    // moves on only with the foreseen tasks.
    TakeIn(coming_.survey.Pending() ? std::move(coming_) : OrderBatch(next_));
    coming_ = Batch{};
    const std::size_t after = current_.begin + current_.looks.size();
    // Read on while this batch is prepared.
    if (after < foreseen_.size()) coming_ = OrderBatch(after);
  }
  LookAhead& ahead = current_.looks[next_++ - current_.begin];
  if (ahead.rel.empty()) return std::nullopt;
  return std::move(ahead);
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
  if (const auto ahead = listed_ahead_.find(rel); ahead != listed_ahead_.end()) {
    *entries = std::move(ahead->second);
    listed_ahead_.erase(ahead);
  } else if (std::optional<std::vector<FolderName>> listed = ListFolderBelowRoot(ctx_.fs, rel)) {
    *entries = std::move(*listed);
  } else {
    return false;
  }
  CollectLeftoverFiles(rel, *entries, &leftovers_);
  folders_[rel].listed = true;
  return true;
}

RunFolderLook LoadFolderPass::LookIntoRun(const std::string& rel, std::optional<LookAhead> ahead) {
  // A folder that could not be read ahead may be readable by now.
  RunFolderLook look = ahead && ahead->rel == rel && ahead->look.listed
                           ? std::move(ahead->look)
                           : LookIntoRunFolder(ctx_.fs, rel);
  if (look.listed) CollectLeftoverFiles(rel, look.entries, &leftovers_);
  return look;
}

bool LoadFolderPass::InfoFileCurrent(std::string_view task_key, const RunFolderLook& look) const {
  if (!look.info_file) return false;
  try {
    return *look.info_file == BuildInfoFile(ctx_.tables, task_key);
  } catch (const VxError&) {
    return false;  // the write reports it
  }
}

std::optional<std::string> LoadFolderPass::RunFolderOfCell(std::string_view task_key) const {
  std::string rel;
  try {
    const std::string rf = TaskRowReader(ctx_.tables, task_key).RunFolder();
    const std::string& root = ctx_.fs.root_path();
    if (rf.size() <= root.size() + 1 || !rf.starts_with(root) || rf[root.size()] != '/') {
      return std::nullopt;
    }
    rel = rf.substr(root.size() + 1);
  } catch (const VxError&) {
    return std::nullopt;
  }
  while (rel.ends_with('/')) rel.pop_back();
  if (rel.empty() || !IsPlainRelativePath(rel)) return std::nullopt;
  return rel;
}

void LoadFolderPass::ListForLeftovers(std::string_view task_key, bool run_listed) {
  std::optional<std::string> found = RunFolderOfCell(task_key);
  if (!found) return;
  std::string rel = std::move(*found);
  // The run folder listed by the preparation is the task's own alone.
  if (run_listed) rel = ParentOf(rel);
  std::vector<FolderName> entries;
  for (; !rel.empty(); rel = ParentOf(rel)) {
    if (!folders_[rel].listed) (void)ListFolder(rel, &entries);
  }
}

}  // namespace vx::engine
