#include "engine/sync/sync_run.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/feedback_stop_poll.h"
#include "engine/fs/file_copy.h"
#include "engine/fs/root_paths.h"
#include "engine/fs/text.h"
#include "engine/fs/time_resolution.h"
#include "engine/failure_sink.h"
#include "engine/run_frame.h"
#include "engine/run_observer.h"
#include "engine/sync/entry_pool.h"
#include "engine/sync/entry_schedule.h"
#include "engine/sync/sync_entry.h"
#include "engine/versions/versions.h"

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

// While it waits for the workers, the run's thread polls its host at least
// this often, so the window stays as responsive as between two entries and a
// stop reaches the workers' large copies within this time.
constexpr auto kPollEvery = std::chrono::milliseconds(10);

// Entries started and not yet told, at most. Starting ahead lets the workers
// spread over several folders (names in one folder are made one at a time),
// and lets later entries go past a large copy at the head of the list.
constexpr size_t kMostAhead = 1024;

class SyncPhases {
 public:
  SyncPhases(const SyncSetting& setting, const SyncJob& job, RunFeedback& feedback, LocalTime started,
             const RunOptions& options, std::vector<std::string> own_paths, const RunSeams& seams)
      : setting_(setting), feedback_(feedback), failures_(options.failures), observer_(options.observer),
        dry_run_(options.dry_run), own_paths_(std::move(own_paths)), jobs_(std::clamp(setting.Jobs, 1, kMaxJobs)),
        keep_(setting.KeepVersions), started_(started),
        durable_(job.durable ? std::make_unique<DurableWrites>(seams.flushes) : nullptr),
        versions_(job.keep_versions
                      ? std::make_unique<VersionStore>(job.destination_root, job.versions, started, durable_.get())
                      : nullptr),
        shared_(job.source_root, job.destination_root, job.target_root, setting.UpdateToOther,
                setting.UpdateReadOnly, seams.entry, durable_.get(), versions_.get()),
        lane_(shared_) {}

  // Returns false when a stop request ended the run. The end of the run
  // (the folders' final metadata, the bound on the versions, the final
  // flush) comes also when a host call throws; the exception passes on after
  // it.
  bool Run(RunSummary& summary) {
    bool finished = false;
    try {
      finished = RunPhases(summary);
    } catch (...) {
      Finish(summary);
      throw;
    }
    Finish(summary);
    return finished;
  }

 private:
  struct PhaseState {
    PhaseState(const PhaseTexts& t, const std::vector<std::string>& l) : texts(t), lines(l) {}
    const PhaseTexts& texts;
    const std::vector<std::string>& lines;
    int done = 0;
    int failed = 0;
    bool stopped = false;
    std::vector<size_t> unreached;  // started, but never worked on: the run stopped first
  };

  void Finish(RunSummary& summary) {
    FinishFolders();
    if (versions_ != nullptr) FinishVersions(summary);
    if (durable_ != nullptr) FinishDurable(summary);
  }

  // The folders made get their final mode and times once their contents
  // are written (also after a stop: they hold what was written).
  // What the file systems did not keep is told once, of every lane's copies.
  void FinishFolders() {
    MetadataLosses losses;
    if (pool_) {
      pool_->AddLosses(losses);  // every lane is idle
      pool_.reset();
    }
    shared_.new_folders.Finish(lane_.destination());
    losses.Add(lane_.losses());
    if (failures_ != nullptr && losses.any()) failures_->MetadataNotKept(shared_.destination_root, losses);
  }

  bool RunPhases(RunSummary& summary) {
    if (!Phase(kCreate, summary)) return false;
    if (!Phase(kUpdate, summary)) return false;
    if (setting_.FileDelete && !setting_.UpdateToOther) {
      if (!Phase(kDelete, summary)) return false;
    }
    return true;
  }

  bool Phase(const PhaseTexts& texts, RunSummary& summary) {
    std::vector<std::string> lines = feedback_.ReadList(texts.list);
    // An empty line names no entry: it is not processed, counted or kept.
    std::erase_if(lines, [](const std::string& line) { return line.empty(); });
    const int count = static_cast<int>(lines.size());
    feedback_.BeginProgress(count);
    feedback_.ClearList(texts.list);
    // With one job, or before a phase had two entries, every entry is worked
    // on right here, one after the other.
    // A dry run only looks at each line: nothing to share out.
    if (jobs_ > 1 && lines.size() > 1 && !dry_run_ && !pool_) pool_.emplace(jobs_, shared_);
    PhaseState state(texts, lines);
    if (pool_) {
      PooledPhase(state);
    } else {
      InlinePhase(state);
    }
    feedback_.SetListTitle(texts.list, std::string(BaseTitle(texts.list)) + " 完成:" + std::to_string(state.done) +
                                           "/" + std::to_string(count) + " 失败:" + std::to_string(state.failed));
    ListCounts& counts = summary.Of(texts.list);
    counts.listed = count;
    counts.done = state.done;
    counts.failed = state.failed;
    return !state.stopped;
  }

  // One entry after the other on this thread: the poll, the progress step
  // and status, the work, the log line.
  void InlinePhase(PhaseState& state) {
    size_t next = 0;  // the first line not reached
    try {
      for (; next < state.lines.size(); ++next) {
        if (Poll()) {
          state.stopped = true;
          break;
        }
        std::optional<FsError> failure;
        if (StartEntry(state, next, failure)) {
          const std::string& line = state.lines[next];
          try {
            FsStatus outcome = dry_run_ ? LookAt(line)
                                        : lane_.Apply(state.texts.list, line, host_stop_);
            if (!outcome) failure = outcome.error();
          } catch (const std::exception& e) {
            failure = FsError{EIO, RootOf(state.texts.list) + line, e.what()};
          }
        }
        Tell(state, next, failure);
      }
    } catch (...) {
      KeepUnreached(state, next);
      throw;
    }
    KeepUnreached(state, next);
  }

  // What the run knows of an entry started and not yet told.
  struct Started {
    bool picked = false;     // handed to a worker
    bool finished = false;   // its work is over (or it failed before any)
    bool unreached = false;  // finished: a stop came before anything of it was done
    std::optional<FsError> failure;
  };

  // The entries are started (poll, progress step, status) in the order of
  // the list, a little ahead of the workers; the workers take them as the
  // schedule says, and each is told (log line, list) in the order of the
  // list once its work is over.
  void PooledPhase(PhaseState& state) {
    const size_t count = state.lines.size();
    EntrySchedule schedule(state.lines);
    std::deque<Started> started;  // the entries from `told` on
    size_t told = 0;
    in_flight_ = 0;
    try {
      while (true) {
        while (!started.empty()) {
          Started& front = started.front();
          if (front.finished && front.unreached) {
            state.unreached.push_back(told);
          } else if (front.finished) {
            Tell(state, told, front.failure);
          } else if (state.stopped && !front.picked) {
            state.unreached.push_back(told);
          } else {
            break;
          }
          started.pop_front();
          ++told;
        }
        if (state.stopped || schedule.admitted() == count) {
          if (started.empty()) break;
          if (!state.stopped) HandOut(state, schedule, started, told, false);
          Await(state, schedule, started, told);
          continue;
        }
        // Ahead enough when there is work for every worker in as many folders,
        // or the window is full. Until then a second worker goes into a busy
        // folder only when no other folder has work.
        const bool ahead_enough = started.size() >= kMostAhead ||
                                  (schedule.Waiting() >= static_cast<size_t>(jobs_) &&
                                   schedule.FoldersWithWork() >= static_cast<size_t>(jobs_));
        HandOut(state, schedule, started, told, !ahead_enough);
        if (ahead_enough) {
          Await(state, schedule, started, told);
          continue;
        }
        // The top of the next entry: a stop seen here, or while waiting for
        // the workers, is answered now; nothing more is started.
        if (Poll() || stop_seen_) {
          state.stopped = true;
          pool_->stop().Set();
          continue;
        }
        const size_t index = schedule.admitted();
        Started entry;
        std::optional<FsError> failure;
        if (StartEntry(state, index, failure)) {
          schedule.Admit();
        } else {
          schedule.Skip();
          entry.finished = true;
          entry.failure = std::move(failure);
        }
        started.push_back(std::move(entry));
      }
    } catch (...) {
      // The entries at work finish first (they use the lines); then what was
      // not told, and what was not started, stays in the list.
      pool_->stop().Set();
      std::vector<EntryPool::Outcome> outcomes;
      std::vector<EntryPool::Progress> progress;  // not told: the host failed
      while (in_flight_ > 0) {
        outcomes.clear();
        pool_->Collect(outcomes, progress, std::chrono::steady_clock::now() + kPollEvery);
        progress.clear();
        in_flight_ -= static_cast<int>(outcomes.size());
      }
      for (size_t i = told; i < schedule.admitted(); ++i) state.unreached.push_back(i);
      KeepUnreached(state, schedule.admitted());
      throw;
    }
    KeepUnreached(state, schedule.admitted());
  }

  // Gives free workers the entries the schedule has for them (with
  // `idle_folders_only`, only those in folders where nothing is at work).
  void HandOut(PhaseState& state, EntrySchedule& schedule, std::deque<Started>& started, size_t told,
               bool idle_folders_only) {
    if (stop_seen_) return;
    while (in_flight_ < pool_->capacity()) {
      const size_t index = schedule.Pick(idle_folders_only);
      if (index == EntrySchedule::kNone) return;
      started[index - told].picked = true;
      pool_->Hand(index, state.texts.list, state.lines[index]);
      ++in_flight_;
    }
  }

  // Waits for the workers until the next poll is due, then polls the host:
  // a stop reaches the large copies at once, and ends the phase unless every
  // entry has been handed out already (as one job would notice it only at the
  // next phase's first entry).
  void Await(PhaseState& state, EntrySchedule& schedule, std::deque<Started>& started, size_t told) {
    outcomes_.clear();
    progress_.clear();
    pool_->Collect(outcomes_, progress_, last_poll_ + kPollEvery);
    // The bytes of the large copies at work, as each made them; an entry's
    // come before its log line.
    for (const EntryPool::Progress& p : progress_) feedback_.ShowCopiedBytes(p.copied, p.size);
    for (EntryPool::Outcome& outcome : outcomes_) {
      Started& entry = started[outcome.index - told];
      entry.failure = std::move(outcome.failure);
      entry.finished = true;
      entry.unreached = outcome.unreached;
      schedule.Finish(outcome.index);
      --in_flight_;
    }
    if (std::chrono::steady_clock::now() - last_poll_ >= kPollEvery && Poll() && !stop_seen_) {
      stop_seen_ = true;
      pool_->stop().Set();
    }
    if (stop_seen_ && (schedule.Waiting() > 0 || schedule.admitted() < state.lines.size())) state.stopped = true;
  }

  bool Poll() {
    last_poll_ = std::chrono::steady_clock::now();
    return feedback_.PumpAndCheckStop();
  }

  // The entry's progress step and status. False with `failure` when the
  // entry fails before any work (one of the program's own files, or the host
  // failed).
  bool StartEntry(PhaseState& state, size_t index, std::optional<FsError>& failure) {
    const std::string destination = RootOf(state.texts.list) + state.lines[index];
    try {
      feedback_.StepProgress();
      status_.assign(state.texts.status).append(destination);
      feedback_.ShowStatus(status_);
      if (IsOwnPath(destination)) {
        failure = FsError{EPERM, destination, std::string(kOwnPath)};
        return false;
      }
    } catch (const std::exception& e) {
      failure = FsError{EIO, destination, e.what()};
      return false;
    }
    return true;
  }

  const std::string& RootOf(ResultList list) const {
    return list == ResultList::Delete ? shared_.target_root : shared_.destination_root;
  }

  void Tell(PhaseState& state, size_t index, const std::optional<FsError>& failure) {
    const std::string destination = RootOf(state.texts.list) + state.lines[index];
    if (!failure) {
      ++state.done;
      feedback_.AppendLine(LineList::RunLog, std::string(state.texts.success) + destination);
      if (observer_ != nullptr) observer_->EntryDone(state.texts.list, state.lines[index], destination);
    } else {
      ++state.failed;
      feedback_.AppendLine(LinesOf(state.texts.list), state.lines[index]);
      const std::string log_line = std::string(state.texts.failure) + destination;
      feedback_.AppendLine(LineList::RunLog, log_line);
      if (failures_ != nullptr) failures_->EntryFailed(log_line, *failure);
      if (observer_ != nullptr) observer_->EntryFailed(state.texts.list, state.lines[index], destination, *failure);
    }
  }

  // The entries started but never worked on, then those from `first` on,
  // which were not reached: they stay in the list, after the failed ones and
  // in their order, for the next Sync.
  void KeepUnreached(const PhaseState& state, size_t first) {
    const LineList list = LinesOf(state.texts.list);
    for (const size_t i : state.unreached) feedback_.AppendLine(list, state.lines[i]);
    for (size_t i = first; i < state.lines.size(); ++i) feedback_.AppendLine(list, state.lines[i]);
  }

  // Where the versions went, and the bound on them.
  void FinishVersions(RunSummary& summary) {
    const std::string dated = versions_->DatedFolder();
    summary.versions_folder = dated;
    if (!dated.empty()) feedback_.AppendLine(LineList::RunLog, "【旧版本】" + dated);
    for (const VersionStore::Pruned& pruned : versions_->Prune(keep_, started_)) {
      if (!pruned.failure) {
        feedback_.AppendLine(LineList::RunLog, "----  清理旧版本 " + pruned.path);
        continue;
      }
      ++summary.other_failures;
      const std::string line = "失败  清理旧版本 " + pruned.path;
      feedback_.AppendLine(LineList::RunLog, line);
      if (failures_ != nullptr) failures_->EntryFailed(line, *pruned.failure);
    }
    const MetadataLosses losses = versions_->Losses();
    if (failures_ != nullptr && losses.any()) failures_->MetadataNotKept(versions_->versions_root(), losses);
  }

  // Success means on the disk: a flush that fails is a failure of the run.
  void FinishDurable(RunSummary& summary) {
    const FsStatus flushed = durable_->Finish();
    if (flushed) return;
    ++summary.other_failures;
    const std::string line = "失败  写入磁盘 " + flushed.error().path;
    feedback_.AppendLine(LineList::RunLog, line);
    if (failures_ != nullptr) failures_->EntryFailed(line, flushed.error());
  }

  bool IsOwnPath(const std::string& destination) const {
    for (const std::string& own : own_paths_) {
      if (IsAtOrBelow(destination, own)) return true;
    }
    return false;
  }

  // A dry run's entry: what fails before anything is touched.
  FsStatus LookAt(const std::string& line) const {
    if (!IsContainedLine(line)) return FsError{EINVAL, shared_.destination_root + line, std::string(kOutsideRoot)};
    return Ok();
  }

  const SyncSetting& setting_;
  RunFeedback& feedback_;
  FailureSink* failures_;
  RunObserver* const observer_;
  const bool dry_run_;
  const std::vector<std::string> own_paths_;
  const int jobs_;
  const KeepVersionsRule keep_;
  const LocalTime started_;
  std::unique_ptr<DurableWrites> durable_;  // a durable run
  std::unique_ptr<VersionStore> versions_;  // a run that keeps versions
  SyncShared shared_;
  SyncLane lane_;  // the run's own thread: its entries with one job, and the folders' final metadata
  FeedbackStopPoll host_stop_{feedback_};
  std::optional<EntryPool> pool_;
  int in_flight_ = 0;  // entries handed to the workers and not collected
  std::vector<EntryPool::Outcome> outcomes_;
  std::vector<EntryPool::Progress> progress_;
  std::chrono::steady_clock::time_point last_poll_{};
  bool stop_seen_ = false;  // a poll made while waiting answered with a stop
  std::string status_;
};

}  // namespace

std::string_view QuestionText(SyncQuestion question) {
  switch (question) {
    case SyncQuestion::Delete: return "将删除所有多余目标文件，是否确认要进行同步?";
    case SyncQuestion::Deploy: return "是否确认要在发布目录中生成更新文件?";
    case SyncQuestion::Update: return "是否确认要进行更新?";
  }
  return {};
}

std::variant<SyncJob, Refusal> PrepareSync(const SyncSetting& setting, const RunMemory& roots, bool dry_run) {
  // Without a Check behind it a Sync would join the lines to nothing, or to
  // roots that mean another tree from another working folder, and an empty
  // deploy folder would become the root of the file system.
  const auto absolute = [](const std::string& root) { return !root.empty() && root.front() == '/'; };
  if (!absolute(roots.SourceRoot) || !absolute(roots.TargetRoot)) return Refusal{RefusalKind::NoCheck, {}};
  SyncJob job;
  job.source_root = roots.SourceRoot;
  job.target_root = roots.TargetRoot;
  job.destination_root = roots.TargetRoot;
  if (setting.UpdateToOther) {
    const std::string typed = Trim(setting.deploy);
    if (typed.empty()) return Refusal{RefusalKind::NoDeploy, {}};
    FsResult<std::string> resolved = ResolveFolder(typed);
    if (!resolved) return Refusal{RefusalKind::NoDeploy, {typed}};
    // Deploying into the source (or around it) would feed the next Check.
    if (PlaceFolders(resolved.value(), roots.SourceRoot) != Placement::Apart) {
      return Refusal{RefusalKind::DeployNested, {typed, roots.SourceRoot}};
    }
    job.deploy_root = std::move(resolved.value());
    job.destination_root = job.deploy_root;
  }
  if (setting.Backup) {
    FsResult<VersionsPlace> versions = VersionsPlaceOf(setting, job.destination_root);
    const std::string given = Trim(setting.BackupDir);
    if (!versions) return Refusal{RefusalKind::NoVersionsFolder, {given}};
    if (!versions->inside_tree) {
      if (PlaceFolders(versions->folder, roots.SourceRoot) != Placement::Apart) {
        return Refusal{RefusalKind::VersionsNested, {given, roots.SourceRoot}};
      }
      for (const std::string* written : {&job.target_root, &job.deploy_root}) {
        if (written->empty()) continue;
        const Placement placed = PlaceFolders(versions->folder, *written);
        if (placed == Placement::Same || placed == Placement::FirstInsideSecond) {
          return Refusal{RefusalKind::VersionsInTarget, {given}};
        }
      }
    }
    job.versions = std::move(versions.value());
  }
  // A dry run writes nothing: nothing to keep, nothing to flush.
  job.keep_versions = setting.Backup && !dry_run;
  job.durable = !dry_run && DurableFor(setting.Durable, job.destination_root);
  job.question = setting.UpdateToOther ? SyncQuestion::Deploy
                 : setting.FileDelete  ? SyncQuestion::Delete
                                       : SyncQuestion::Update;
  return job;
}

RunSummary RunSync(const SyncSetting& setting, const SyncJob& job, RunFeedback& feedback, const RunOptions& options,
                   const Clock& clock, const RunSeams& seams) {
  // The folders of versions are the program's own: no entry writes or
  // removes anything there.
  std::vector<std::string> own_paths = options.own_paths;
  for (const std::string* root : {&job.target_root, &job.destination_root}) {
    own_paths.push_back(TreeVersionsPlace(*root).folder);
  }
  if (setting.Backup && !job.versions.inside_tree) own_paths.push_back(job.versions.folder);
  for (std::string& own : own_paths) {
    while (own.size() > 1 && EndsWithSeparator(own)) own.pop_back();
  }

  RunSummary summary;
  summary.source_root = job.source_root;
  summary.target_root = job.target_root;
  summary.deploy_root = job.deploy_root;
  summary.destination_root = job.destination_root;
  summary.started = clock.Now();
  const bool completed = RunInFrame(feedback, summary.started, clock, [&] {
    SyncPhases phases(setting, job, feedback, summary.started, options, ResolveOwnPaths(own_paths), seams);
    feedback.AppendLine(LineList::RunLog, setting.UpdateToOther ? "■ 发布..." : "■ 同步...");
    return phases.Run(summary);
  });
  summary.outcome = completed ? RunOutcome::Completed : RunOutcome::Stopped;
  return summary;
}

RunSummary RunSync(const SyncSetting& setting, const RunMemory& roots, RunFeedback& feedback,
                   const RunOptions& options, const Clock& clock, const RunSeams& seams) {
  std::variant<SyncJob, Refusal> prepared = PrepareSync(setting, roots, options.dry_run);
  if (Refusal* refusal = std::get_if<Refusal>(&prepared)) {
    RunSummary summary;
    summary.refusal = std::move(*refusal);
    return summary;
  }
  return RunSync(setting, std::get<SyncJob>(prepared), feedback, options, clock, seams);
}

}  // namespace tandra
