#include "engine/sync/entry_pool.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace tandra {

namespace {

// The copies a worker of a durable run writes before it flushes them, at
// most: by number, by bytes (they wait in memory to be written), and by
// descriptors (each holds its file and its folder open) within a part of
// what the process may open.
constexpr int kMostTaken = 128;
constexpr uint64_t kMostTakenBytes = 32u << 20;

int BatchFor(int workers) {
  struct rlimit limit {};
  rlim_t open_max = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) open_max = limit.rlim_cur;
  const rlim_t per_worker = open_max / 2 / (2 * static_cast<rlim_t>(workers));
  return static_cast<int>(std::clamp<rlim_t>(per_worker, 1, kMostTaken));
}

}  // namespace

EntryPool::EntryPool(int workers, SyncShared& shared) : shared_(shared) {
  if (workers < 1) workers = 1;
  if (shared_.durable != nullptr) batch_ = BatchFor(workers);
  for (int i = 0; i < workers; ++i) lanes_.push_back(std::make_unique<SyncLane>(shared_));
  try {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { Work(*lanes_[static_cast<size_t>(i)]); });
  } catch (...) {
    // Fewer threads than asked for: those that started are told to end.
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    task_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

EntryPool::~EntryPool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  task_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void EntryPool::Hand(size_t index, ResultList list, const std::string& line) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(Task{index, list, &line});
  }
  task_ready_.notify_one();
}

void EntryPool::Collect(std::vector<Outcome>& out, std::vector<Progress>& progress,
                        std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  outcome_ready_.wait_until(lock, deadline, [this] { return !outcomes_.empty(); });
  for (Outcome& outcome : outcomes_) out.push_back(std::move(outcome));
  outcomes_.clear();
  progress.insert(progress.end(), progress_.begin(), progress_.end());
  progress_.clear();
}

bool EntryPool::TaskPoll::StopRequested(uint64_t copied, uint64_t size) {
  {
    const std::lock_guard<std::mutex> lock(pool_.mutex_);
    pool_.progress_.push_back(Progress{index_, copied, size});
  }
  return pool_.stop_.IsSet();
}

void EntryPool::AddLosses(MetadataLosses& into) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const std::unique_ptr<SyncLane>& lane : lanes_) into.Add(lane->losses());
}

const std::string& EntryPool::RootOf(const Task& task) const {
  return task.list == ResultList::Delete ? shared_.target_root : shared_.destination_root;
}

void EntryPool::Leave(Outcome outcome) {
  const std::lock_guard<std::mutex> lock(mutex_);
  outcomes_.push_back(std::move(outcome));
  outcome_ready_.notify_one();
}

void EntryPool::Work(SyncLane& lane) {
  std::vector<Taken> taken;  // copies written, waiting for their flush
  uint64_t taken_bytes = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // Never waits for more work while copies wait: they are flushed once
    // nothing more is there to take, or the batch is full.
    if (!taken.empty() && (tasks_.empty() || taken.size() >= static_cast<size_t>(batch_) ||
                           taken_bytes >= kMostTakenBytes)) {
      lock.unlock();
      CompleteTaken(lane, taken);
      taken_bytes = 0;
      lock.lock();
      continue;
    }
    task_ready_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // told to quit, nothing left to do
    const Task task = tasks_.front();
    tasks_.pop_front();
    lock.unlock();
    Outcome outcome;
    outcome.index = task.index;
    PendingCopy copy;
    try {
      TaskPoll poll(*this, task.index);
      FsStatus status = batch_ > 1 ? lane.Apply(task.list, *task.line, poll, copy)
                                   : lane.Apply(task.list, *task.line, poll);
      if (!status) outcome.failure = status.error();
      if (copy.pending()) {
        taken_bytes += copy.size();
        taken.push_back(Taken{task, std::move(copy)});
        lock.lock();
        continue;
      }
    } catch (const std::exception& e) {
      outcome.failure = FsError{EIO, RootOf(task) + *task.line, e.what()};
    } catch (...) {
      outcome.failure = FsError{EIO, RootOf(task) + *task.line, "未知错误"};
    }
    lock.lock();
    outcomes_.push_back(std::move(outcome));
    outcome_ready_.notify_one();
  }
}

void EntryPool::CompleteTaken(SyncLane& lane, std::vector<Taken>& taken) {
  // One flush for the lot where the file system can; otherwise, or when it
  // fails, each copy is flushed on its own and fails alone. One copy alone
  // is flushed as it is.
  bool flushed = false;
  if (taken.size() > 1 && !stop_.IsSet()) {
    std::vector<int> fds;
    fds.reserve(taken.size());
    for (const Taken& t : taken) fds.push_back(t.copy.fd());
    flushed = shared_.durable->FlushTogether(fds);
  }
  for (Taken& t : taken) {
    Outcome outcome;
    outcome.index = t.task.index;
    try {
      if (stop_.IsSet()) {
        lane.Abandon(t.task.list, *t.task.line, t.copy);
        outcome.unreached = true;
      } else {
        TaskPoll poll(*this, t.task.index);
        FsStatus status = lane.Complete(t.task.list, *t.task.line, t.copy, poll, flushed);
        if (!status) outcome.failure = status.error();
      }
    } catch (const std::exception& e) {
      outcome.failure = FsError{EIO, RootOf(t.task) + *t.task.line, e.what()};
    } catch (...) {
      outcome.failure = FsError{EIO, RootOf(t.task) + *t.task.line, "未知错误"};
    }
    Leave(std::move(outcome));
  }
  taken.clear();
}

}  // namespace tandra
