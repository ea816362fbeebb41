#include "sync_run.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_copy.h"
#include "file_ops.h"
#include "leftover_sweep.h"
#include "new_folders.h"
#include "root_paths.h"
#include "rooted_folders.h"
#include "run_frame.h"
#include "text.h"
#include "time_resolution.h"
#include "versions.h"

namespace tandra {

namespace {

struct PhaseTexts {
  ResultList list;
  std::string_view status;   // + destination
  std::string_view success;  // + destination
  std::string_view failure;  // + destination
};

constexpr PhaseTexts kCreate{ResultList::New, "新建: ", "----  新建 ", "失败  新建 "};
constexpr PhaseTexts kUpdate{ResultList::Update, "更新: ", "----   更新 ", "失败  更新 "};
constexpr PhaseTexts kDelete{ResultList::Delete, "删除: ", "----  删除 ", "失败  删除 "};
// The reason of a line that is absolute, holds ".." or is otherwise not a
// path below its root.
constexpr std::string_view kOutsideRoot = "路径超出根目录";

// What keeps the run's work safe beyond the copy itself, decided before the
// run starts: versions of what it replaces or deletes, flushes to the disk.
struct SafetyPlan {
  bool backup = false;
  std::string versions_root;  // resolved, ending in the separator; empty: the default folder
  KeepVersionsRule keep;
  bool durable = false;
  FlushCalls* flush_calls = nullptr;
};

// The folder that holds the entry of a line ("" for the root).
std::string ParentOfEntry(std::string_view line) {
  while (EndsWithSeparator(line)) line.remove_suffix(1);
  return ExtractFileDir(line);
}

class SyncPhases {
 public:
  SyncPhases(const SyncSetting& setting, RunFeedback& feedback, const RunMemory& memory,
             const std::string& destination_root, FailureSink* failures, std::vector<std::string> own_paths,
             RunObserver* observer, bool dry_run, const SafetyPlan& safety)
      : setting_(setting), feedback_(feedback), source_(memory.SourceRoot), destination_(destination_root),
        target_(memory.TargetRoot), deploy_(setting.UpdateToOther), failures_(failures), observer_(observer),
        dry_run_(dry_run), own_paths_(std::move(own_paths)), keep_(safety.keep), started_(memory.RunStarted),
        durable_(safety.durable ? std::make_unique<DurableWrites>(safety.flush_calls) : nullptr),
        versions_(safety.backup ? std::make_unique<VersionStore>(destination_root, safety.versions_root,
                                                                 memory.RunStarted, durable_.get())
                                : nullptr) {
    new_folders_.SetDurable(durable_.get());
  }

  // Returns false when a stop request ended the run.
  bool Run(SyncSummary& summary) {
    const bool finished = RunPhases(summary);
    // The folders made get their final mode and times once their contents
    // are written (also after a stop: they hold what was written).
    new_folders_.Finish(destination_);
    if (failures_ != nullptr && destination_.losses().any()) {
      failures_->MetadataNotKept(destination_.root(), destination_.losses());
    }
    if (versions_ != nullptr) FinishVersions(summary);
    if (durable_ != nullptr) FinishDurable(summary);
    return finished;
  }

 private:
  bool RunPhases(SyncSummary& summary) {
    if (!Phase(kCreate, summary)) return false;
    if (!Phase(kUpdate, summary)) return false;
    if (setting_.FileDelete && !setting_.UpdateToOther) {
      if (!Phase(kDelete, summary)) return false;
    }
    return true;
  }

  bool Phase(const PhaseTexts& texts, SyncSummary& summary) {
    std::vector<std::string> lines = feedback_.ReadList(texts.list);
    // An empty line names no entry: it is not processed, counted or kept.
    std::erase_if(lines, [](const std::string& line) { return line.empty(); });
    const int count = static_cast<int>(lines.size());
    feedback_.BeginProgress(count);
    feedback_.ClearList(texts.list);
    int done = 0;
    int failed = 0;
    bool stopped = false;
    RootedFolders& dest_root = texts.list == ResultList::Delete ? target_ : destination_;
    size_t next = 0;  // the first line not reached
    try {
      for (; next < lines.size(); ++next) {
        if (feedback_.PumpAndCheckStop()) {
          stopped = true;
          break;
        }
        const std::string& line = lines[next];
        const std::string destination = dest_root.root() + line;
        std::optional<FsError> failure;
        try {
          feedback_.StepProgress();
          status_.assign(texts.status).append(destination);
          feedback_.ShowStatus(status_);
          FsStatus outcome = IsOwnPath(destination) ? FsStatus(FsError{EPERM, destination, std::string(kOwnPath)})
                             : dry_run_             ? LookAt(line)
                                                    : Act(texts.list, line);
          if (!outcome) failure = outcome.error();
        } catch (const std::exception& e) {
          failure = FsError{EIO, destination, e.what()};
        }
        if (!failure) {
          ++done;
          feedback_.AppendLine(LineList::RunLog, std::string(texts.success) + destination);
          if (observer_ != nullptr) observer_->EntryDone(texts.list, line, destination);
        } else {
          ++failed;
          feedback_.AppendLine(LinesOf(texts.list), line);
          const std::string log_line = std::string(texts.failure) + destination;
          feedback_.AppendLine(LineList::RunLog, log_line);
          if (failures_ != nullptr) failures_->EntryFailed(log_line, *failure);
          if (observer_ != nullptr) observer_->EntryFailed(texts.list, line, destination, *failure);
        }
      }
    } catch (...) {
      KeepUnreached(texts.list, lines, next);
      throw;
    }
    KeepUnreached(texts.list, lines, next);
    feedback_.SetListTitle(texts.list, std::string(BaseTitle(texts.list)) + " 完成:" + std::to_string(done) + "/" +
                                           std::to_string(count) + " 失败:" + std::to_string(failed));
    summary.done += done;
    summary.failed += failed;
    return !stopped;
  }

  // Where the versions went, and the bound on them.
  void FinishVersions(SyncSummary& summary) {
    const std::string dated = versions_->DatedFolder();
    if (!dated.empty()) feedback_.AppendLine(LineList::RunLog, "【旧版本】" + dated);
    for (const VersionStore::Pruned& pruned : versions_->Prune(keep_, started_)) {
      if (!pruned.failure) {
        feedback_.AppendLine(LineList::RunLog, "----  清理旧版本 " + pruned.path);
        continue;
      }
      ++summary.failed;
      const std::string line = "失败  清理旧版本 " + pruned.path;
      feedback_.AppendLine(LineList::RunLog, line);
      if (failures_ != nullptr) failures_->EntryFailed(line, *pruned.failure);
    }
    const MetadataLosses losses = versions_->Losses();
    if (failures_ != nullptr && losses.any()) failures_->MetadataNotKept(versions_->versions_root(), losses);
  }

  // Success means on the disk: a flush that fails is a failure of the run.
  void FinishDurable(SyncSummary& summary) {
    const FsStatus flushed = durable_->Finish();
    if (flushed) return;
    ++summary.failed;
    const std::string line = "失败  写入磁盘 " + flushed.error().path;
    feedback_.AppendLine(LineList::RunLog, line);
    if (failures_ != nullptr) failures_->EntryFailed(line, flushed.error());
  }

  CopyOptions CopyWith() {
    CopyOptions options;
    options.facts = &rename_facts_;
    options.durable = durable_.get();
    return options;
  }

  // After a removal from the folder of `line` in `root`.
  void FolderChanged(RootedFolders& root, std::string_view line) {
    if (durable_ == nullptr) return;
    FsResult<RootedFolders::Parent> parent = root.ParentOf(line);
    if (parent) durable_->FolderChanged(parent->fd, root.Full(ParentOfEntry(line)));
  }

  // The entries from `first` on were not reached: they stay in the list, after
  // the failed ones and in their order, for the next Sync.
  void KeepUnreached(ResultList list, const std::vector<std::string>& lines, size_t first) {
    for (size_t i = first; i < lines.size(); ++i) feedback_.AppendLine(LinesOf(list), lines[i]);
  }

  bool IsOwnPath(const std::string& destination) const {
    for (const std::string& own : own_paths_) {
      if (IsAtOrBelow(destination, own)) return true;
    }
    return false;
  }

  // A dry run's entry: what fails before anything is touched.
  FsStatus LookAt(const std::string& line) const {
    if (!IsContainedLine(line)) return FsError{EINVAL, destination_.root() + line, std::string(kOutsideRoot)};
    return Ok();
  }

  FsStatus Act(ResultList list, const std::string& line) {
    if (!IsContainedLine(line)) return FsError{EINVAL, destination_.root() + line, std::string(kOutsideRoot)};
    // Leftover temporary files go from every folder written to or deleted
    // in, and from a folder before it is removed.
    switch (list) {
      case ResultList::New:
        if (EndsWithSeparator(line)) return ForceDirectories(destination_, line, &new_folders_);
        // A missing folder shows at the copy.
        (void)ForceDirectories(destination_, ExtractFileDir(line), &new_folders_);
        sweep_.Sweep(destination_, ExtractFileDir(line));
        return CopyOneFile(source_, destination_, line, /*NewOnly=*/true, feedback_, CopyWith());
      case ResultList::Update: {
        CopyOptions options = CopyWith();
        // A version keeps the old file as it was: it is renamed away, so its
        // write bit is never needed.
        options.before_replace = versions_.get();
        options.replace_read_only = versions_ != nullptr && !deploy_ && setting_.UpdateReadOnly;
        if (deploy_) {
          (void)ForceDirectories(destination_, ExtractFileDir(line), &new_folders_);
        } else if (setting_.UpdateReadOnly && versions_ == nullptr) {
          (void)FileSetAttr(destination_, line);
        }
        sweep_.Sweep(destination_, ExtractFileDir(line));
        return CopyOneFile(source_, destination_, line, /*NewOnly=*/false, feedback_, options);
      }
      case ResultList::Delete: {
        const bool folder = EndsWithSeparator(line);
        if (setting_.UpdateReadOnly && (folder || versions_ == nullptr)) (void)FileSetAttr(target_, line);
        sweep_.Sweep(target_, ParentOfEntry(line));
        if (!folder && versions_ != nullptr) {
          return versions_->KeepInsteadOfDelete(target_, line, setting_.UpdateReadOnly, feedback_);
        }
        if (folder) sweep_.Sweep(target_, line);
        FsStatus removed = folder ? RemoveDir(target_, line) : DeleteFile(target_, line);
        if (removed) FolderChanged(target_, line);
        return removed;
      }
    }
    return Ok();
  }

  const SyncSetting& setting_;
  RunFeedback& feedback_;
  RootedFolders source_;
  RootedFolders destination_;
  RootedFolders target_;
  const bool deploy_;
  FailureSink* failures_;
  RunObserver* const observer_;
  const bool dry_run_;
  const std::vector<std::string> own_paths_;
  RenameFacts rename_facts_;  // how each destination file system renames, learnt once
  std::string status_;
  const KeepVersionsRule keep_;
  const LocalTime started_;
  std::unique_ptr<DurableWrites> durable_;  // a durable run
  std::unique_ptr<VersionStore> versions_;  // a run that keeps versions
  NewFolders new_folders_{source_};
  LeftoverSweep sweep_;
};

}  // namespace

SyncSummary RunSync(SyncSetting& setting, RunFeedback& feedback, RunMemory& memory, const Clock& clock,
                    FailureSink* failures, const RunExtras& extras) {
  SyncSummary summary;
  // Without a Check behind it a Sync would join the lines to nothing, or to
  // roots that mean another tree from another working folder, and an empty
  // deploy folder would become the root of the file system.
  const auto absolute = [](const std::string& root) { return !root.empty() && root.front() == '/'; };
  if (!absolute(memory.SourceRoot) || !absolute(memory.TargetRoot)) {
    feedback.ShowInfo(Boxed("请先执行检查!"), "Tandra");
    return summary;
  }
  std::string deploy_root;
  if (setting.UpdateToOther) {
    const std::string typed = Trim(setting.deploy);
    FsResult<std::string> resolved = typed.empty() ? FsResult<std::string>(FsError{ENOENT, typed})
                                                   : ResolveFolder(typed);
    if (!resolved) {
      feedback.ShowInfo(Boxed("请选择发布目录!"), "Tandra");
      return summary;
    }
    deploy_root = std::move(resolved.value());
    // Deploying into the source (or around it) would feed the next Check.
    if (PlaceFolders(deploy_root, memory.SourceRoot) != Placement::Apart) {
      feedback.ShowInfo(Boxed(kDeployNested), "Tandra");
      return summary;
    }
  }
  // A folder of versions given by the user lies apart from the source (it
  // would feed the next Check) and outside the folders written to (every
  // Check would list it); it may hold them.
  SafetyPlan safety;
  safety.backup = setting.Backup;
  safety.keep = setting.KeepVersions;
  safety.flush_calls = extras.flush_calls;
  const std::string backup_dir = Trim(setting.BackupDir);
  if (setting.Backup && !backup_dir.empty()) {
    FsResult<std::string> resolved = ResolveFolder(backup_dir);
    if (!resolved) {
      feedback.ShowInfo(Boxed("请选择版本目录!"), "Tandra");
      return summary;
    }
    safety.versions_root = std::move(resolved.value());
    if (PlaceFolders(safety.versions_root, memory.SourceRoot) != Placement::Apart) {
      feedback.ShowInfo(Boxed(kBackupNested), "Tandra");
      return summary;
    }
    for (const std::string* written : {&memory.TargetRoot, &deploy_root}) {
      if (written->empty()) continue;
      const Placement placed = PlaceFolders(safety.versions_root, *written);
      if (placed == Placement::Same || placed == Placement::FirstInsideSecond) {
        feedback.ShowInfo(Boxed(kBackupInTarget), "Tandra");
        return summary;
      }
    }
  }
  std::string destination_root = memory.TargetRoot;
  // A dry run changes nothing, so there is nothing to confirm.
  const auto confirmed = [&](std::string_view question) {
    return extras.dry_run || feedback.AskYesNo(question, "确认");
  };
  if (setting.FileDelete && !setting.UpdateToOther) {
    if (!confirmed("将删除所有多余目标文件，是否确认要进行同步?")) return summary;
  } else if (setting.UpdateToOther) {
    if (!confirmed("是否确认要在发布目录中生成更新文件?")) return summary;
    setting.deploy = deploy_root;
    memory.DeployRoot = deploy_root;
    destination_root = memory.DeployRoot;
  } else {
    if (!confirmed("是否确认要进行更新?")) return summary;
  }

  // A stick is often pulled as soon as a copy looks finished. A dry run
  // writes nothing: nothing to keep, nothing to flush.
  safety.durable = setting.Durable == DurableMode::On ||
                   (setting.Durable == DurableMode::Auto && DiskFormatOfFolder(destination_root) != DiskFormat::Other);
  if (extras.dry_run) safety.backup = safety.durable = false;
  // The folders of versions are the program's own: no entry writes or
  // removes anything there.
  std::vector<std::string> own_paths = extras.own_paths;
  for (const std::string* root : {&memory.TargetRoot, &destination_root}) {
    own_paths.push_back(*root + std::string(kVersionsFolderName));
  }
  if (!safety.versions_root.empty()) {
    own_paths.push_back(safety.versions_root.substr(0, safety.versions_root.size() - 1));
  }

  memory.RunStarted = clock.Now();
  const bool completed = RunInFrame(feedback, Pointer::AppStart, memory.RunStarted, clock, [&] {
    SyncPhases phases(setting, feedback, memory, destination_root, failures, ResolveOwnPaths(own_paths),
                      extras.observer, extras.dry_run, safety);
    feedback.AppendLine(LineList::RunLog, setting.UpdateToOther ? "■ 发布..." : "■ 同步...");
    if (!phases.Run(summary)) return false;
    feedback.SetBusy(false);
    feedback.BringAppToFront();
    feedback.ShowInfo(Boxed("同步完成!"), "Tandra");
    return true;
  });
  summary.outcome = completed ? RunOutcome::Completed : RunOutcome::Stopped;
  return summary;
}

}  // namespace tandra
