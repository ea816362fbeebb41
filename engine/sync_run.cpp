#include "sync_run.h"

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

// The folder that holds the entry of a line ("" for the root).
std::string ParentOfEntry(std::string_view line) {
  while (EndsWithSeparator(line)) line.remove_suffix(1);
  return ExtractFileDir(line);
}

class SyncPhases {
 public:
  SyncPhases(const SyncSetting& setting, RunFeedback& feedback, const RunMemory& memory,
             const std::string& destination_root, FailureSink* failures, std::vector<std::string> own_paths,
             RunObserver* observer, bool dry_run)
      : setting_(setting), feedback_(feedback), source_(memory.SourceRoot), destination_(destination_root),
        target_(memory.TargetRoot), deploy_(setting.UpdateToOther), failures_(failures), observer_(observer),
        dry_run_(dry_run), own_paths_(std::move(own_paths)) {}

  // Returns false when a stop request ended the run.
  bool Run(SyncSummary& summary) {
    const bool finished = RunPhases(summary);
    // The folders made get their final mode and times once their contents
    // are written (also after a stop: they hold what was written).
    new_folders_.Finish(destination_);
    if (failures_ != nullptr && destination_.losses().any()) {
      failures_->MetadataNotKept(destination_.root(), destination_.losses());
    }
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
        return CopyOneFile(source_, destination_, line, /*NewOnly=*/true, feedback_, &rename_facts_);
      case ResultList::Update:
        if (deploy_) {
          (void)ForceDirectories(destination_, ExtractFileDir(line), &new_folders_);
        } else if (setting_.UpdateReadOnly) {
          (void)FileSetAttr(destination_, line);
        }
        sweep_.Sweep(destination_, ExtractFileDir(line));
        return CopyOneFile(source_, destination_, line, /*NewOnly=*/false, feedback_, &rename_facts_);
      case ResultList::Delete:
        if (setting_.UpdateReadOnly) (void)FileSetAttr(target_, line);
        sweep_.Sweep(target_, ParentOfEntry(line));
        if (EndsWithSeparator(line)) {
          sweep_.Sweep(target_, line);
          return RemoveDir(target_, line);
        }
        return DeleteFile(target_, line);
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

  memory.RunStarted = clock.Now();
  const bool completed = RunInFrame(feedback, Pointer::AppStart, memory.RunStarted, clock, [&] {
    SyncPhases phases(setting, feedback, memory, destination_root, failures, ResolveOwnPaths(extras.own_paths),
                      extras.observer, extras.dry_run);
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
