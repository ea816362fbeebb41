#include "engine/check/check_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "engine/check/folder_index.h"
#include "engine/check/tree_snapshot.h"
#include "engine/fs/file_system.h"
#include "engine/fs/root_paths.h"
#include "engine/fs/text.h"
#include "engine/fs/time_resolution.h"
#include "engine/fs/worker_counts.h"
#include "engine/run_frame.h"
#include "engine/versions/versions.h"

namespace tandra {

namespace {

// The root as the user typed it (it may be a link to a folder).
bool CanListFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

constexpr std::string_view kUnreadPrefix = "失败  读取 ";

std::string CountTitle(ResultList list, size_t count) {
  return std::string(BaseTitle(list)) + " 数量:" + std::to_string(count);
}

class CheckPasses {
 public:
  CheckPasses(const SyncSetting& setting, RunFeedback& feedback, const RunMemory& memory,
              const std::vector<std::string>& own_paths, FailureSink* failures, ReadSeam* seam,
              RunObserver* observer)
      : setting_(setting), feedback_(feedback), observer_(observer), source_root_(memory.SourceRoot),
        target_root_(memory.TargetRoot), own_paths_(own_paths), offset_ms_(CurrentUtcOffsetMs()),
        times_{setting.ModifyWindow >= 0 ? kExactResolutionMs : TimeResolutionMsOfFolder(target_root_),
               setting.ModifyWindow},
        filters_(PrepareFilters(setting.FileTypeInclude, setting.FileTypeExcept, setting.dirInclude,
                                setting.dirExcept)),
        failures_(failures), seam_(seam) {}

  // Returns false when a stop request ended the run.
  bool Run() {
    feedback_.AppendLine(LineList::RunLog, "■ 检查...");
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      feedback_.ClearList(list);
      feedback_.SetListTitle(list, BaseTitle(list));
    }
    // Both trees are read ahead from the start; the walks below take them in
    // the scan's order and poll for a stop at every folder, as the scan does.
    // As many readers per tree as hide its file system's waits, or as the
    // usable processors run where reading keeps them busy.
    TreeSnapshot source_tree(source_root_, ReadAheadWorkersFor(source_root_), AdmittedByTypes, &filters_, seam_);
    TreeSnapshot target_tree(target_root_, ReadAheadWorkersFor(target_root_), AdmittedByTypes, &filters_, seam_);

    feedback_.ShowStatus("生成源文件索引...");
    WalkIndex source_index;
    std::vector<UnreadFolder> unread;
    WalkSnapshot(source_tree, filters_, source_index, ScanSwitches{true, false, true}, feedback_, own_paths_,
                 &unread);
    Report(unread, false);
    feedback_.BeginProgress(static_cast<int>(source_index.size()));
    if (!PassOne(source_index, target_tree)) return false;
    feedback_.SetListTitle(ResultList::New, CountTitle(ResultList::New, new_count_));
    feedback_.SetListTitle(ResultList::Update, CountTitle(ResultList::Update, update_count_));
    WalkIndex().swap(source_index);

    feedback_.ShowStatus("生成更多目标文件索引...");
    WalkIndex target_index;
    WalkSnapshot(target_tree, filters_, target_index, ScanSwitches{true, true, true}, feedback_, own_paths_,
                 &unread);
    Report(unread, true);
    feedback_.BeginProgress(static_cast<int>(target_index.size()));
    if (!PassTwo(target_index, source_tree)) return false;
    feedback_.SetListTitle(ResultList::Delete, CountTitle(ResultList::Delete, delete_count_));

    feedback_.SetBusy(false);
    feedback_.BringAppToFront();
    feedback_.ShowInfo(Boxed("检查完成!"), "Tandra");
    return true;
  }

 private:
  // One run-log line per folder that could not be read wholly, so that the
  // completion is not taken for a complete result; the reasons go to the
  // sink. A target root that does not exist yet is no fault.
  void Report(std::vector<UnreadFolder>& unread, bool target) {
    for (const UnreadFolder& folder : unread) {
      if (target && folder.path == target_root_ && folder.error == ENOENT) continue;
      const std::string line = std::string(kUnreadPrefix) + folder.path;
      feedback_.AppendLine(LineList::RunLog, line);
      if (failures_ != nullptr) failures_->EntryFailed(line, FsError{folder.error, folder.path});
    }
    unread.clear();
  }

  void Step(const std::string& entry) {
    feedback_.StepProgress();
    status_.assign("检查: ");
    status_.append(entry);
    feedback_.ShowStatus(status_);
  }

  bool PassOne(const WalkIndex& index, TreeSnapshot& target_tree) {
    std::string& entry = entry_;
    for (const WalkEntry& walked : index) {
      if (feedback_.PumpAndCheckStop()) return false;
      PathOf(walked, entry);
      Step(entry);
      const std::string_view relative = std::string_view(entry).substr(source_root_.size());
      if (EndsWithSeparator(entry)) {
        const TreeSnapshot::Presence there = target_tree.Find(relative).presence;
        if (there != TreeSnapshot::Presence::Folder) Append(ResultList::New, relative, AbsenceReason(there));
        continue;
      }
      const EntryTime time = TimeOf(walked);
      if (!time.known) continue;  // vanished since it was listed: nothing to copy
      const int64_t source_time = time.mtime_ms + offset_ms_;
      if (setting_.CheckEditTime && source_time < setting_.EditTimeFrom.ms) continue;
      const TreeSnapshot::Lookup target = target_tree.Find(relative);
      if (target.presence == TreeSnapshot::Presence::NonFolder && target.has_time) {
        const bool same = times_.Same(time.mtime_ms, target.mtime_ms);
        if (RuleListsUpdate(setting_.EditTime, source_time, target.mtime_ms + offset_ms_, same)) {
          Append(ResultList::Update, relative, RuleReason(setting_.EditTime), time.mtime_ms, target.mtime_ms);
        }
      } else {
        Append(ResultList::New, relative,
               target.presence == TreeSnapshot::Presence::NonFolder ? ListReason::TargetUnknown
                                                                    : AbsenceReason(target.presence));
      }
    }
    return true;
  }

  bool PassTwo(const WalkIndex& index, TreeSnapshot& source_tree) {
    std::string& entry = entry_;
    for (const WalkEntry& walked : index) {
      if (feedback_.PumpAndCheckStop()) return false;
      PathOf(walked, entry);
      Step(entry);
      const std::string_view relative = std::string_view(entry).substr(target_root_.size());
      // An entry is listed only when its counterpart is established to be
      // absent: the snapshot read every folder on the way to its end without
      // finding it, and asking the file system now answers "no such file"
      // too. Anything unknown counts as present, so a part of the source that
      // could not be read never leads to a deletion.
      const bool folder = EndsWithSeparator(entry);
      const auto absent = [folder](TreeSnapshot::Presence there) {
        if (there == TreeSnapshot::Presence::Unknown) return false;
        return folder ? there != TreeSnapshot::Presence::Folder : there != TreeSnapshot::Presence::NonFolder;
      };
      if (absent(source_tree.Find(relative).presence)) {
        const TreeSnapshot::Presence now = source_tree.Confirm(relative);
        if (absent(now)) Append(ResultList::Delete, relative, AbsenceReason(now));
      }
    }
    return true;
  }

  // Why an entry is listed when the other tree has no entry of its kind there.
  static ListReason AbsenceReason(TreeSnapshot::Presence there) {
    switch (there) {
      case TreeSnapshot::Presence::Missing: return ListReason::Missing;
      case TreeSnapshot::Presence::Unknown: return ListReason::TargetUnknown;
      case TreeSnapshot::Presence::Folder:
      case TreeSnapshot::Presence::NonFolder: break;
    }
    return ListReason::KindDiffers;
  }

  static ListReason RuleReason(int edit_time) {
    switch (edit_time) {
      case static_cast<int>(EditTimeRule::TargetOlder): return ListReason::TargetOlder;
      case static_cast<int>(EditTimeRule::TargetNewer): return ListReason::TargetNewer;
      case static_cast<int>(EditTimeRule::TargetDifferent): return ListReason::TargetDifferent;
      default: return ListReason::Always;
    }
  }

  void Append(ResultList list, std::string_view relative, ListReason reason,
              std::optional<int64_t> source_mtime_ms = std::nullopt,
              std::optional<int64_t> target_mtime_ms = std::nullopt) {
    feedback_.AppendLine(LinesOf(list), relative);
    if (observer_ != nullptr) observer_->Listed({list, relative, reason, source_mtime_ms, target_mtime_ms});
    switch (list) {
      case ResultList::New: ++new_count_; break;
      case ResultList::Update: ++update_count_; break;
      case ResultList::Delete: ++delete_count_; break;
    }
  }

  const SyncSetting& setting_;
  RunFeedback& feedback_;
  RunObserver* const observer_;
  const std::string& source_root_;
  const std::string& target_root_;
  const std::vector<std::string>& own_paths_;
  const int64_t offset_ms_;
  const TimeComparison times_;  // of the target's file system, or as the user set it
  const PreparedFilters filters_;
  FailureSink* failures_;
  ReadSeam* seam_;
  std::string status_;
  std::string entry_;  // the full path of the entry at hand
  size_t new_count_ = 0;
  size_t update_count_ = 0;
  size_t delete_count_ = 0;
};

}  // namespace

std::vector<std::string> ResolveOwnPaths(const std::vector<std::string>& own_paths) {
  std::vector<std::string> out;
  for (const std::string& path : own_paths) {
    if (path.empty()) continue;
    FsResult<std::string> resolved = ResolveOwnPath(path);
    if (resolved) out.push_back(std::move(resolved.value()));
  }
  return out;
}

RunOutcome RunCheck(const SyncSetting& setting, RunFeedback& feedback, RunMemory& memory, const Clock& clock,
                    const RunExtras& extras) {
  const std::string source = Trim(setting.source);
  const std::string target = Trim(setting.target);
  if (source.empty()) {
    feedback.ShowInfo(Boxed("请选择源文件夹!"), "Tandra");
    return RunOutcome::Refused;
  }
  if (target.empty()) {
    feedback.ShowInfo(Boxed("请选择目标文件夹!"), "Tandra");
    return RunOutcome::Refused;
  }
  const FsResult<std::string> source_root = ResolveFolder(source);
  if (!source_root) {
    feedback.ShowInfo(Boxed(kSourceUnreadable), "Tandra");
    return RunOutcome::Refused;
  }
  const FsResult<std::string> target_root = ResolveFolder(target);
  if (!target_root) {
    feedback.ShowInfo(Boxed(kTargetInvalid), "Tandra");
    return RunOutcome::Refused;
  }
  // Each Sync would copy the tree into itself once more.
  if (PlaceFolders(source_root.value(), target_root.value()) != Placement::Apart) {
    feedback.ShowInfo(Boxed(kRootsNested), "Tandra");
    return RunOutcome::Refused;
  }
  // A source that is missing or unreadable (an unmounted drive) would put
  // every target entry into the delete list; refuse it like an empty field.
  if (!CanListFolder(source_root.value())) {
    feedback.ShowInfo(Boxed(kSourceUnreadable), "Tandra");
    return RunOutcome::Refused;
  }
  if (extras.ready) {
    RunMemory roots = memory;
    roots.SourceRoot = source_root.value();
    roots.TargetRoot = target_root.value();
    if (!extras.ready(roots)) return RunOutcome::Refused;
  }
  std::vector<std::string> own_paths = ResolveOwnPaths(extras.own_paths);
  for (const std::string* root : {&source_root.value(), &target_root.value()}) {
    own_paths.push_back(*root + std::string(kVersionsFolderName));
  }
  if (setting.Backup && !Trim(setting.BackupDir).empty()) {
    FsResult<std::string> versions = ResolveFolder(Trim(setting.BackupDir));
    if (versions && versions->size() > 1) own_paths.push_back(versions->substr(0, versions->size() - 1));
  }
  memory.SourceRoot = source_root.value();
  memory.TargetRoot = target_root.value();
  memory.RunStarted = clock.Now();
  const bool completed = RunInFrame(feedback, Pointer::HourGlass, memory.RunStarted, clock, [&] {
    CheckPasses passes(setting, feedback, memory, own_paths, extras.failures, extras.seam, extras.observer);
    return passes.Run();
  });
  return completed ? RunOutcome::Completed : RunOutcome::Stopped;
}

}  // namespace tandra
