#include "sync_run.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "entry_pool.h"
#include "file_copy.h"
#include "root_paths.h"
#include "run_frame.h"
#include "sync_entry.h"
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

// While it waits for the workers, the run's thread polls its host at least
// this often, so the window stays as responsive as between two entries and a
// stop reaches the workers' large copies within this time.
constexpr auto kPollEvery = std::chrono::milliseconds(10);

// Entries started or done but not yet told, at most: a large copy at the head
// of the list lets this many later entries go ahead of it.
constexpr size_t kMostAhead = 4096;

// The names of a line, joined by single separators: two lines name the same
// entry when their keys are equal, and one lies inside the other when its key
// starts with the other's followed by the separator.
std::string EntryKey(std::string_view line) {
  std::string key;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t slash = line.find(kSeparator, pos);
    if (slash == std::string_view::npos) slash = line.size();
    const std::string_view part = line.substr(pos, slash - pos);
    if (!part.empty() && part != ".") {
      if (!key.empty()) key.push_back(kSeparator);
      key.append(part);
    }
    pos = slash + 1;
  }
  return key;
}

bool AtOrBelow(const std::string& key, const std::string& folder) {
  return key.size() >= folder.size() && key.compare(0, folder.size(), folder) == 0 &&
         (key.size() == folder.size() || key[folder.size()] == kSeparator);
}

// Two entries that may not be worked on at the same time: the same entry, or
// one inside the other (a folder is made before what goes into it, and
// removed only after what was in it).
bool Overlap(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;  // no entry at all: fails at once
  return AtOrBelow(a, b) || AtOrBelow(b, a);
}

class SyncPhases {
 public:
  SyncPhases(const SyncSetting& setting, RunFeedback& feedback, const RunMemory& memory,
             const std::string& destination_root, FailureSink* failures, std::vector<std::string> own_paths,
             EntrySeam* seam)
      : setting_(setting), feedback_(feedback), failures_(failures), own_paths_(std::move(own_paths)),
        jobs_(std::clamp(setting.Jobs, 1, kMaxJobs)),
        shared_(memory.SourceRoot, destination_root, memory.TargetRoot, setting.UpdateToOther,
                setting.UpdateReadOnly, seam),
        lane_(shared_) {}

  // Returns false when a stop request ended the run.
  bool Run(SyncSummary& summary) {
    const bool finished = RunPhases(summary);
    pool_.reset();  // every lane is idle: their losses can be read
    FinishFolders();
    return finished;
  }

 private:
  // One entry started (or done at once) and not yet told.
  struct Pending {
    size_t index = 0;
    std::string key;
    bool finished = false;
    std::optional<FsError> failure;
  };

  // The folders made get their final mode and times once their contents
  // are written (also after a stop: they hold what was written).
  void FinishFolders() {
    shared_.new_folders.Finish(lane_.destination());
    MetadataLosses losses = lane_.losses();
    if (pool_) pool_->AddLosses(losses);
    if (failures_ != nullptr && losses.any()) failures_->MetadataNotKept(shared_.destination_root, losses);
  }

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
    // With one job, or before a phase had two entries, every entry is worked
    // on right here, one after the other.
    if (jobs_ > 1 && lines.size() > 1 && !pool_) pool_.emplace(jobs_, shared_);
    PhaseState state(texts, lines);
    size_t next = 0;  // the first line not started
    try {
      while (true) {
        // Each entry is told (log line, list) in the order of the list.
        while (!state.pending.empty() && state.pending.front().finished) {
          Tell(state, state.pending.front());
          state.pending.pop_front();
        }
        if (next == lines.size() || state.stopped) {
          if (state.pending.empty()) break;
          Await(state);
          continue;
        }
        if (!CanStart(state, next)) {
          Await(state);
          continue;
        }
        // The top of the entry: a stop seen here, or while waiting for the
        // workers, is answered now; nothing more is started.
        if (Poll() || stop_seen_) {
          state.stopped = true;
          if (pool_) pool_->stop().Set();
          continue;
        }
        Start(state, next);
        ++next;
      }
    } catch (...) {
      // The entries at work finish first (they use the lines); then what was
      // not told, and what was not reached, stays in the list.
      if (pool_) pool_->stop().Set();
      while (state.in_flight > 0) Collected(state, std::chrono::steady_clock::now() + kPollEvery);
      for (const Pending& p : state.pending) feedback_.AppendLine(LinesOf(texts.list), lines[p.index]);
      KeepUnreached(texts.list, lines, next);
      throw;
    }
    KeepUnreached(texts.list, lines, next);
    feedback_.SetListTitle(texts.list, std::string(BaseTitle(texts.list)) + " 完成:" + std::to_string(state.done) +
                                           "/" + std::to_string(count) + " 失败:" + std::to_string(state.failed));
    summary.done += state.done;
    summary.failed += state.failed;
    return !state.stopped;
  }

  struct PhaseState {
    PhaseState(const PhaseTexts& t, const std::vector<std::string>& l) : texts(t), lines(l) {}
    const PhaseTexts& texts;
    const std::vector<std::string>& lines;
    std::deque<Pending> pending;  // in the order of the list
    int in_flight = 0;            // handed to the workers, not finished
    int done = 0;
    int failed = 0;
    bool stopped = false;
    std::string next_key;  // the key of the line to start next, once made
    size_t next_key_of = SIZE_MAX;
  };

  const std::string& RootOf(ResultList list) const {
    return list == ResultList::Delete ? shared_.target_root : shared_.destination_root;
  }

  bool Poll() {
    last_poll_ = std::chrono::steady_clock::now();
    return feedback_.PumpAndCheckStop();
  }

  // Whether line `next` may start now: a worker is free, not too many entries
  // wait to be told, and no entry at work overlaps it.
  bool CanStart(PhaseState& state, size_t next) {
    if (!pool_) return true;
    if (state.in_flight >= pool_->workers() || state.pending.size() >= kMostAhead) return false;
    if (state.next_key_of != next) {
      state.next_key = EntryKey(state.lines[next]);
      state.next_key_of = next;
    }
    for (const Pending& p : state.pending) {
      if (!p.finished && Overlap(p.key, state.next_key)) return false;
    }
    return true;
  }

  // The entry's progress step and status, then its work: right here, or
  // handed to a worker.
  void Start(PhaseState& state, size_t index) {
    const std::string& line = state.lines[index];
    Pending pending;
    pending.index = index;
    if (pool_) pending.key = state.next_key_of == index ? std::move(state.next_key) : EntryKey(line);
    state.next_key_of = SIZE_MAX;
    const std::string destination = RootOf(state.texts.list) + line;
    try {
      feedback_.StepProgress();
      status_.assign(state.texts.status).append(destination);
      feedback_.ShowStatus(status_);
      if (IsOwnPath(destination)) {
        pending.failure = FsError{EPERM, destination, std::string(kOwnPath)};
        pending.finished = true;
      } else if (!pool_) {
        FsStatus outcome = lane_.Apply(state.texts.list, line, host_stop_);
        if (!outcome) pending.failure = outcome.error();
        pending.finished = true;
      } else {
        pool_->Hand(index, state.texts.list, line);
        ++state.in_flight;
      }
    } catch (const std::exception& e) {
      pending.failure = FsError{EIO, destination, e.what()};
      pending.finished = true;
    }
    state.pending.push_back(std::move(pending));
  }

  // Waits for the workers until the next poll is due, then polls the host:
  // its answer reaches the large copies at once, and the run at its next
  // entry.
  void Await(PhaseState& state) {
    Collected(state, last_poll_ + kPollEvery);
    if (std::chrono::steady_clock::now() - last_poll_ >= kPollEvery && Poll() && !stop_seen_) {
      stop_seen_ = true;
      pool_->stop().Set();
    }
  }

  void Collected(PhaseState& state, std::chrono::steady_clock::time_point deadline) {
    outcomes_.clear();
    pool_->Collect(outcomes_, deadline);
    for (EntryPool::Outcome& outcome : outcomes_) {
      Pending& p = state.pending[outcome.index - state.pending.front().index];
      p.failure = std::move(outcome.failure);
      p.finished = true;
      --state.in_flight;
    }
  }

  void Tell(PhaseState& state, const Pending& p) {
    const std::string destination = RootOf(state.texts.list) + state.lines[p.index];
    if (!p.failure) {
      ++state.done;
      feedback_.AppendLine(LineList::RunLog, std::string(state.texts.success) + destination);
    } else {
      ++state.failed;
      feedback_.AppendLine(LinesOf(state.texts.list), state.lines[p.index]);
      const std::string log_line = std::string(state.texts.failure) + destination;
      feedback_.AppendLine(LineList::RunLog, log_line);
      if (failures_ != nullptr) failures_->EntryFailed(log_line, *p.failure);
    }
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

  const SyncSetting& setting_;
  RunFeedback& feedback_;
  FailureSink* failures_;
  const std::vector<std::string> own_paths_;
  const int jobs_;
  SyncShared shared_;
  SyncLane lane_;  // the run's own thread: its entries with one job, and the folders' final metadata
  FeedbackStopPoll host_stop_{feedback_};
  std::optional<EntryPool> pool_;
  std::vector<EntryPool::Outcome> outcomes_;
  std::chrono::steady_clock::time_point last_poll_{};
  bool stop_seen_ = false;  // a poll made while waiting answered with a stop
  std::string status_;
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
  if (setting.FileDelete && !setting.UpdateToOther) {
    if (!feedback.AskYesNo("将删除所有多余目标文件，是否确认要进行同步?", "确认")) return summary;
  } else if (setting.UpdateToOther) {
    if (!feedback.AskYesNo("是否确认要在发布目录中生成更新文件?", "确认")) return summary;
    setting.deploy = deploy_root;
    memory.DeployRoot = deploy_root;
    destination_root = memory.DeployRoot;
  } else {
    if (!feedback.AskYesNo("是否确认要进行更新?", "确认")) return summary;
  }

  memory.RunStarted = clock.Now();
  const bool completed = RunInFrame(feedback, Pointer::AppStart, memory.RunStarted, clock, [&] {
    SyncPhases phases(setting, feedback, memory, destination_root, failures, ResolveOwnPaths(extras.own_paths),
                      extras.entry_seam);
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
