// The worker threads that work on several entries of a Sync at once, each
// through a SyncLane of its own. The run's thread hands the entries out in
// the order of their list and collects the outcomes; it never waits longer
// than it asks to, so that it can keep its host responsive meanwhile. The
// workers never talk to the host: before every block a large copy leaves how
// far it has come with the pool, for the run's thread to tell the host, and
// asks the pool's stop flag, which the run's thread sets when its host
// answers a poll with a stop.
//
// In a durable run a worker takes several entries before it flushes any:
// it writes the small copies among them in full, flushes them together and
// then puts them in place in the order it took them (one journal commit for
// the lot instead of one per file). A stop seen before a written copy is put
// in place removes it again: the entry was not reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/fs/file_copy.h"
#include "engine/fs/fs_result.h"
#include "engine/run_feedback.h"
#include "engine/sync/sync_entry.h"

namespace tandra {

class EntryPool {
 public:
  // Starts `workers` threads (at least one).
  EntryPool(int workers, SyncShared& shared);
  // Lets the workers finish the entries handed to them, then joins them.
  ~EntryPool();
  EntryPool(const EntryPool&) = delete;
  EntryPool& operator=(const EntryPool&) = delete;

  struct Outcome {
    size_t index = 0;
    std::optional<FsError> failure;  // none: the entry is done
    bool unreached = false;          // a stop came first: nothing of it was done
  };

  // Hands the entry `index`, line `line` of `list`, to the next free worker.
  // `line` must stay as it is until the entry's outcome was collected.
  void Hand(size_t index, ResultList list, const std::string& line);

  // How far the large copy of entry `index` had come before one of its
  // blocks (the bytes StopPoll is told).
  struct Progress {
    size_t index = 0;
    uint64_t copied = 0;
    uint64_t size = 0;
  };

  // Appends the outcomes of the entries finished since the last call to
  // `out`, and the progress left since then to `progress` in the order it
  // was made; when there are no outcomes yet, waits for one until
  // `deadline`. Every progress of an entry comes with or before its outcome.
  void Collect(std::vector<Outcome>& out, std::vector<Progress>& progress,
               std::chrono::steady_clock::time_point deadline);

  StopFlag& stop() { return stop_; }

  // Adds what the file systems did not keep of every lane's copies to
  // `into`. Only while no entry is at work.
  void AddLosses(MetadataLosses& into);

  int workers() const { return static_cast<int>(threads_.size()); }
  // Entries handed out and not collected, at most: one per worker, or a
  // batch each in a durable run.
  int capacity() const { return workers() * batch_; }

 private:
  struct Task {
    size_t index;
    ResultList list;
    const std::string* line;
  };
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
    Task task;
    PendingCopy copy;
  };
  void Work(SyncLane& lane);
  // Flushes the copies of `taken` together, then puts each in place, unless
  // a stop comes first; leaves their outcomes.
  void CompleteTaken(SyncLane& lane, std::vector<Taken>& taken);
  void Leave(Outcome outcome);
  const std::string& RootOf(const Task& task) const;

  SyncShared& shared_;
  int batch_ = 1;  // entries a worker takes before it flushes their copies
  StopFlag stop_;
  std::mutex mutex_;
  std::condition_variable task_ready_;
  std::condition_variable outcome_ready_;
  std::deque<Task> tasks_;
  std::vector<Outcome> outcomes_;
  std::vector<Progress> progress_;
  bool quit_ = false;
  std::vector<std::unique_ptr<SyncLane>> lanes_;
  std::vector<std::thread> threads_;
};

}  // namespace tandra
