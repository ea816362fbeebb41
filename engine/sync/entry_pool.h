// The workers of a Sync phase, each through a SyncLane of its own: one job is
// a pool of one worker. The workers admit and take the entries of the phase
// themselves, as the schedule gives them, in runs of a few entries (the next
// ones in the folder at hand where there are such), and report their outcomes
// in runs; the run's thread collects them at its own pace and tells them in
// the order of the list. The workers never talk to the host: before every
// block a large copy leaves how far it has come with the pool, for the run's
// thread to tell the host.
//
// A stop (Stop) is seen by every worker when it is about to start an entry:
// nothing is started after it. The entries it took and did not start come
// back unreached, and so do the copies of a durable run that wait for their
// flush (their temporary files are removed): together with the entries never
// taken they stay in the list.
//
// In a durable run a worker takes several entries before it flushes any:
// it writes the small copies among them in full, flushes them together and
// then puts them in place in the order it took them (one journal commit for
// the lot instead of one per file).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/fs/fs_result.h"
#include "engine/fs/metadata_losses.h"
#include "engine/fs/stop_poll.h"
#include "engine/run_feedback.h"
#include "engine/sync/entry_schedule.h"
#include "engine/sync/sync_entry.h"

namespace tandra {

class EntryPool {
 public:
  static constexpr size_t kNone = EntrySchedule::kNone;

  // At most `workers` threads (at least one), started by the phases as they
  // need them, with the stop signals of the process blocked in each: they
  // reach the thread that runs the Sync.
  EntryPool(int workers, SyncShared& shared);
  // Stops the phase at work, waits for the workers and joins them.
  ~EntryPool();
  EntryPool(const EntryPool&) = delete;
  EntryPool& operator=(const EntryPool&) = delete;

  struct Outcome {
    size_t index = 0;
    std::optional<FsError> failure;  // none: the entry is done
    bool unreached = false;          // nothing of it was done: a stop came first
  };
  // How far the large copy of entry `index` had come before one of its
  // blocks.
  struct Progress {
    size_t index = 0;
    uint64_t copied = 0;
    uint64_t size = 0;
  };

  // Starts a phase: the entries of `lines` (which stay as they are until the
  // phase is over) of `list`, compared as `fold_case` says. The workers
  // admit entries below `limit` only (AllowUpTo). Starts the workers the
  // phase needs and the pool does not have yet; fails as std::thread does
  // only where there is not one worker (the phase has not begun then).
  void Begin(ResultList list, const std::vector<std::string>& lines, bool fold_case, size_t limit);
  // The workers may admit the entries below `limit`.
  void AllowUpTo(size_t limit);
  // No entry is started from now on.
  void Stop();
  // Whether Stop was called, or an entry's seam asked for a stop.
  bool stopped() const { return stop_.IsSet(); }

  // Appends the outcomes of the entries finished since the last call to
  // `out` (in any order), and the progress left since then to `progress` in
  // the order it was made; when there are none, waits for some until
  // `deadline`. Every progress of an entry comes with or before its outcome.
  // True once the phase is over: every entry admitted has its outcome and no
  // worker is at work; the entries with no outcome were never reached.
  bool Collect(std::vector<Outcome>& out, std::vector<Progress>& progress,
               std::chrono::steady_clock::time_point deadline);
  // The earliest entry at work, or kNone.
  size_t FirstAtWork();

  // Adds what the file systems did not keep of every lane's copies to
  // `into`. Only between phases.
  void AddLosses(MetadataLosses& into);


 private:
  // A worker's StopPoll for the entry at work: leaves the progress, answers
  // with the stop flag.
  class TaskPoll final : public StopPoll {
   public:
    TaskPoll(EntryPool& pool, size_t index) : pool_(pool), index_(index) {}
    bool StopRequested(uint64_t copied, uint64_t size) override;

   private:
    EntryPool& pool_;
    const size_t index_;
  };
  // An entry taken, with its copy while that waits for its flush.
  struct Taken {
    size_t index = 0;
    PendingCopy copy;
  };
  void Work(SyncLane& lane, std::atomic<size_t>& current);
  // With mutex_ held: admits what may be admitted, then takes up to `most`
  // entries into `run`, the first in an idle folder if there is one, the
  // rest beside it.
  void TakeRun(std::vector<size_t>& run, size_t most);
  // With mutex_ held: reports `outcomes` and finishes them in the schedule.
  void Report(std::vector<Outcome>& outcomes);
  // Flushes the copies of `taken` together, then puts each in place, unless
  // a stop comes first.
  void CompleteTaken(SyncLane& lane, std::vector<Taken>& taken, std::vector<Outcome>& outcomes);
  Outcome Failed(size_t index, const std::exception* e) const;
  // With mutex_ held: starts workers until there are `wanted`.
  void StartWorkers(size_t wanted);
  bool PhaseOver() const;  // with mutex_ held

  SyncShared& shared_;
  const int most_workers_;
  size_t started_ = 0;  // threads_.size(), read with mutex_ held
  int batch_ = 1;  // entries a worker takes before it flushes their copies
  StopFlag stop_;
  std::mutex mutex_;
  std::condition_variable work_ready_;     // for the workers
  std::condition_variable outcome_ready_;  // for the run's thread
  // The phase at work.
  bool active_ = false;
  ResultList list_ = ResultList::New;
  const std::vector<std::string>* lines_ = nullptr;
  std::unique_ptr<EntrySchedule> schedule_;
  size_t limit_ = 0;
  std::set<size_t> working_;  // entries taken and not reported
  int idle_workers_ = 0;      // workers waiting for an entry to take
  std::vector<Outcome> outcomes_;
  std::vector<Progress> progress_;
  bool quit_ = false;
  std::vector<std::unique_ptr<SyncLane>> lanes_;
  // The entry each worker is working on (kNone: none), for FirstAtWork.
  std::unique_ptr<std::atomic<size_t>[]> current_;
  std::vector<std::thread> threads_;
};

// How many workers a Sync of `jobs` entries at once starts, within what the
// process may open: each worker holds a few folders and files open.
int PoolWorkersFor(int jobs);

}  // namespace tandra
