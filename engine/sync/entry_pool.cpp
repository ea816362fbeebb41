#include "engine/sync/entry_pool.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "engine/fs/thread_signals.h"

namespace tandra {

namespace {

// The copies a worker of a durable run writes before it flushes them, at
// most: by number, by bytes (they wait in memory to be written), and by
// descriptors (each holds its file and its folder open) within a part of
// what the process may open.
constexpr int kMostTaken = 128;
constexpr uint64_t kMostTakenBytes = 32u << 20;

// Entries a worker takes at once, at most: the next ones in the folder at
// hand, worked on one after the other with the folder kept open.
constexpr size_t kMostInRun = 16;

// Entries that wait for the run's thread before a worker wakes it: below
// that it collects them at its next poll.
constexpr size_t kWakeAfter = 256;

// Descriptors each worker may hold besides a durable batch: the folders its
// lanes keep open (source, destination, target), a copy's two files and
// its folder, a version's folders.
constexpr rlim_t kDescriptorsPerWorker = 8;
// Kept for the rest of the process: the host's own files, the durable
// writes' waiting folders, the read-ahead of a Check.
constexpr rlim_t kDescriptorsKept = 32;

rlim_t OpenMax() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return limit.rlim_cur;
  return 1024;
}

int BatchFor(int workers) {
  const rlim_t open_max = OpenMax();
  const rlim_t spare = open_max > kDescriptorsKept + kDescriptorsPerWorker * static_cast<rlim_t>(workers)
                           ? open_max - kDescriptorsKept - kDescriptorsPerWorker * static_cast<rlim_t>(workers)
                           : 0;
  // Each copy waiting for its flush holds its file and its folder.
  const rlim_t per_worker = spare / 2 / static_cast<rlim_t>(workers);
  return static_cast<int>(std::clamp<rlim_t>(per_worker, 1, kMostTaken));
}

}  // namespace

int PoolWorkersFor(int jobs) {
  const rlim_t open_max = OpenMax();
  const rlim_t room = open_max > kDescriptorsKept ? (open_max - kDescriptorsKept) / kDescriptorsPerWorker : 1;
  return static_cast<int>(std::clamp<rlim_t>(std::min<rlim_t>(static_cast<rlim_t>(std::max(jobs, 1)), room), 1,
                                             static_cast<rlim_t>(std::max(jobs, 1))));
}

EntryPool::EntryPool(int workers, SyncShared& shared) : shared_(shared), most_workers_(std::max(workers, 1)) {
  if (shared_.durable != nullptr) batch_ = BatchFor(most_workers_);
  current_ = std::make_unique<std::atomic<size_t>[]>(static_cast<size_t>(most_workers_));
  for (int i = 0; i < most_workers_; ++i) current_[static_cast<size_t>(i)].store(kNone);
}

void EntryPool::StartWorkers(size_t wanted) {
  const StopSignalsBlocked blocked;  // in the workers, for good
  try {
    while (threads_.size() < wanted) {
      SyncLane* lane = lanes_.emplace_back(std::make_unique<SyncLane>(shared_)).get();
      std::atomic<size_t>* current = &current_[threads_.size()];
      threads_.emplace_back([this, lane, current] { Work(*lane, *current); });
      started_ = threads_.size();
    }
  } catch (...) {
    // Fewer threads than asked for: those there are do the work.
    if (lanes_.size() > threads_.size()) lanes_.pop_back();
    if (threads_.empty()) throw;
  }
}

EntryPool::~EntryPool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_.Set();
    quit_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void EntryPool::Begin(ResultList list, const std::vector<std::string>& lines, bool fold_case, size_t limit) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // No more workers than the phase has entries: the threads of a Sync of
    // one file are one. Started with the lock held, they wait for it to see
    // the phase.
    StartWorkers(std::min(static_cast<size_t>(most_workers_), std::max<size_t>(lines.size(), 1)));
    active_ = true;
    list_ = list;
    lines_ = &lines;
    schedule_ = std::make_unique<EntrySchedule>(lines, fold_case);
    limit_ = std::min(limit, lines.size());
    working_.clear();
    outcomes_.clear();
    progress_.clear();
  }
  work_ready_.notify_all();
}

void EntryPool::AllowUpTo(size_t limit) {
  bool more = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    limit = std::min(limit, lines_->size());
    more = limit > limit_;
    if (more) limit_ = limit;
  }
  if (more) work_ready_.notify_all();
}

void EntryPool::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_.Set();
  }
  work_ready_.notify_all();
  outcome_ready_.notify_all();
}

bool EntryPool::PhaseOver() const {
  if (!active_ || !working_.empty()) return !active_;
  if (stop_.IsSet()) return true;
  return schedule_->admitted() == lines_->size() && schedule_->Unfinished() == 0;
}

bool EntryPool::Collect(std::vector<Outcome>& out, std::vector<Progress>& progress,
                        std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  outcome_ready_.wait_until(lock, deadline, [this] { return !outcomes_.empty() || PhaseOver(); });
  for (Outcome& outcome : outcomes_) out.push_back(std::move(outcome));
  outcomes_.clear();
  progress.insert(progress.end(), progress_.begin(), progress_.end());
  progress_.clear();
  const bool over = PhaseOver();
  if (over) active_ = false;
  return over;
}

size_t EntryPool::FirstAtWork() {
  size_t first = kNone;
  for (size_t i = 0; i < started_; ++i) first = std::min(first, current_[i].load(std::memory_order_relaxed));
  return first;
}

bool EntryPool::TaskPoll::StopRequested(uint64_t copied, uint64_t size) {
  {
    const std::lock_guard<std::mutex> lock(pool_.mutex_);
    pool_.progress_.push_back(Progress{index_, copied, size});
  }
  EntrySeam* seam = pool_.shared_.seam;
  if (seam != nullptr && seam->StopAt(EntrySeam::Moment::Block, pool_.list_, (*pool_.lines_)[index_])) {
    pool_.stop_.Set();
  }
  return pool_.stop_.IsSet();
}

void EntryPool::AddLosses(MetadataLosses& into) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const std::unique_ptr<SyncLane>& lane : lanes_) into.Add(lane->losses());
}

void EntryPool::TakeRun(std::vector<size_t>& run, size_t most) {
  EntrySchedule& schedule = *schedule_;
  // Admitted a little ahead of every worker, so that they spread over
  // several folders and can go past an entry that waits for another.
  const size_t want = started_ * kMostInRun * 2;
  while (schedule.admitted() < limit_ && schedule.Waiting() < want) schedule.Admit();
  if (started_ == 1) {
    // One worker goes through the list in its order: the next entries as
    // long as each is ready, as one entry after the other would.
    size_t next = schedule.PickEarliest();
    while (next != kNone) {
      run.push_back(next);
      if (run.size() >= most) break;
      next = schedule.PickEarliest(next + 1);
    }
    for (const size_t index : run) working_.insert(index);
    return;
  }
  size_t first = schedule.Pick(/*idle_folder_only=*/true);
  if (first == kNone) first = schedule.Pick();
  if (first == kNone) return;
  run.push_back(first);
  // The rest of a run: beside the first, as much as leaves work for the
  // others.
  const size_t share = schedule.Waiting() / started_;
  while (run.size() < std::min(most, share + 1)) {
    const size_t next = schedule.PickBeside(first);
    if (next == kNone) break;
    run.push_back(next);
  }
  for (const size_t index : run) working_.insert(index);
}

void EntryPool::Report(std::vector<Outcome>& outcomes) {
  if (outcomes.empty()) return;
  for (Outcome& outcome : outcomes) {
    working_.erase(outcome.index);
    schedule_->Finish(outcome.index);
    outcomes_.push_back(std::move(outcome));
  }
  outcomes.clear();
  // Later entries may be ready now.
  if (idle_workers_ > 0) work_ready_.notify_all();
  if (outcomes_.size() >= kWakeAfter || PhaseOver()) outcome_ready_.notify_one();
}

EntryPool::Outcome EntryPool::Failed(size_t index, const std::exception* e) const {
  const std::string& root = list_ == ResultList::Delete ? shared_.target_root : shared_.destination_root;
  Outcome outcome;
  outcome.index = index;
  outcome.failure = FsError{EIO, root + (*lines_)[index], e != nullptr ? e->what() : "未知错误"};
  return outcome;
}

void EntryPool::Work(SyncLane& lane, std::atomic<size_t>& current) {
  std::vector<size_t> run;
  std::vector<Taken> taken;  // copies written, waiting for their flush
  std::vector<Outcome> done;
  uint64_t taken_bytes = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (quit_ && taken.empty()) return;
    if (active_ && !stop_.IsSet() && !quit_ && taken.size() < static_cast<size_t>(batch_) &&
        taken_bytes < kMostTakenBytes) {
      TakeRun(run, kMostInRun);
    }
    if (run.empty()) {
      // Never waits for more work while copies wait: they are flushed once
      // nothing more is there to take, or the batch is full.
      if (!taken.empty()) {
        lock.unlock();
        CompleteTaken(lane, taken, done);
        taken_bytes = 0;
        lock.lock();
        Report(done);
        continue;
      }
      ++idle_workers_;
      work_ready_.wait(lock);
      --idle_workers_;
      continue;
    }
    const ResultList list = list_;
    const std::vector<std::string>& lines = *lines_;
    lock.unlock();
    for (const size_t index : run) {
      const std::string& line = lines[index];
      Outcome outcome;
      outcome.index = index;
      if (!stop_.IsSet() && shared_.seam != nullptr && shared_.seam->StopAt(EntrySeam::Moment::Start, list, line)) {
        stop_.Set();
      }
      if (stop_.IsSet()) {
        outcome.unreached = true;
        done.push_back(std::move(outcome));
        continue;
      }
      current.store(index, std::memory_order_relaxed);
      PendingCopy copy;
      try {
        TaskPoll poll(*this, index);
        FsStatus status = batch_ > 1 ? lane.Apply(list, line, poll, copy) : lane.Apply(list, line, poll);
        if (!status) outcome.failure = status.error();
      } catch (const std::exception& e) {
        outcome = Failed(index, &e);
      } catch (...) {
        outcome = Failed(index, nullptr);
      }
      current.store(kNone, std::memory_order_relaxed);
      if (copy.pending()) {
        taken_bytes += copy.size();
        taken.push_back(Taken{index, std::move(copy)});
      } else {
        done.push_back(std::move(outcome));
      }
    }
    run.clear();
    lock.lock();
    Report(done);
    if (stop_.IsSet() && !taken.empty()) {
      lock.unlock();
      CompleteTaken(lane, taken, done);
      taken_bytes = 0;
      lock.lock();
      Report(done);
    }
  }
}

void EntryPool::CompleteTaken(SyncLane& lane, std::vector<Taken>& taken, std::vector<Outcome>& outcomes) {
  const ResultList list = list_;
  const std::vector<std::string>& lines = *lines_;
  const auto stop_at = [&](EntrySeam::Moment moment, size_t index) {
    if (stop_.IsSet()) return true;
    if (shared_.seam != nullptr && shared_.seam->StopAt(moment, list, lines[index])) stop_.Set();
    return stop_.IsSet();
  };
  // One flush for the lot where the file system can; otherwise, or when it
  // fails, each copy is flushed on its own and fails alone. One copy alone
  // is flushed as it is.
  bool flushed = false;
  if (!stop_at(EntrySeam::Moment::Flush, taken.front().index) && taken.size() > 1) {
    std::vector<int> fds;
    fds.reserve(taken.size());
    uint64_t bytes = 0;
    for (const Taken& t : taken) {
      fds.push_back(t.copy.fd());
      bytes += t.copy.size();
    }
    flushed = shared_.durable->FlushTogether(fds, bytes);
  }
  for (Taken& t : taken) {
    Outcome outcome;
    outcome.index = t.index;
    const std::string& line = lines[t.index];
    try {
      if (stop_at(EntrySeam::Moment::Place, t.index)) {
        // Never put in place: the temporary file goes, the destination
        // stays as it was.
        lane.Abandon(list, line, t.copy);
        outcome.unreached = true;
      } else {
        TaskPoll poll(*this, t.index);
        FsStatus status = lane.Complete(list, line, t.copy, poll, flushed);
        if (!status) outcome.failure = status.error();
      }
    } catch (const std::exception& e) {
      outcome = Failed(t.index, &e);
    } catch (...) {
      outcome = Failed(t.index, nullptr);
    }
    outcomes.push_back(std::move(outcome));
  }
  taken.clear();
}

}  // namespace tandra
