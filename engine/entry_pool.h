// The worker threads that work on several entries of a Sync at once, each
// through a SyncLane of its own. The run's thread hands the entries out in
// the order of their list and collects the outcomes; it never waits longer
// than it asks to, so that it can keep its host responsive meanwhile. The
// workers never talk to the host: a large copy asks the pool's stop flag
// before every block, and the run's thread sets that flag when its host
// answers a poll with a stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_copy.h"
#include "fs_result.h"
#include "run_feedback.h"
#include "sync_entry.h"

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
  };

  // Hands the entry `index`, line `line` of `list`, to the next free worker.
  // `line` must stay as it is until the entry's outcome was collected.
  void Hand(size_t index, ResultList list, const std::string& line);

  // Appends the outcomes of the entries finished since the last call to
  // `out`; when there are none yet, waits for one until `deadline`.
  void Collect(std::vector<Outcome>& out, std::chrono::steady_clock::time_point deadline);

  StopFlag& stop() { return stop_; }

  // Adds what the file systems did not keep of every lane's copies to
  // `into`. Only while no entry is at work.
  void AddLosses(MetadataLosses& into);

  int workers() const { return static_cast<int>(threads_.size()); }

 private:
  struct Task {
    size_t index;
    ResultList list;
    const std::string* line;
  };
  void Work(SyncLane& lane);

  SyncShared& shared_;
  StopFlag stop_;
  std::mutex mutex_;
  std::condition_variable task_ready_;
  std::condition_variable outcome_ready_;
  std::deque<Task> tasks_;
  std::vector<Outcome> outcomes_;
  bool quit_ = false;
  std::vector<std::unique_ptr<SyncLane>> lanes_;
  std::vector<std::thread> threads_;
};

}  // namespace tandra
