/*
 * Runs entries on worker threads and carries their results back to the caller. Hand queues a task,
 * Work takes it from the front and applies it through its own lane, and Collect drains the
 * finished outcomes together with the byte counts that TaskPoll left. The queues and quit_ are
 * shared under mutex_, which is released while an entry is at work.
 */
#include "entry_pool.h"

#include <cerrno>
#include <exception>

namespace tandra {

EntryPool::EntryPool(int workers, SyncShared& shared) : shared_(shared) {
  if (workers < 1) workers = 1;
  // Every lane exists before the first thread starts, so lanes_ no longer grows while workers
  // index it.
  for (int i = 0; i < workers; ++i) lanes_.push_back(std::make_unique<SyncLane>(shared_));
  try {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { Work(*lanes_[static_cast<size_t>(i)]); });
  } catch (...) {
    // Fewer threads than asked for: those that started are told to end.
    {
      // The destructor does not run for a constructor that throws, and destroying a joinable
      // std::thread would end the process.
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
  // Progress alone does not end this wait; it is picked up with the next outcome or at the
  // deadline.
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
  // The lock does not cover the losses themselves, since lanes work without it.
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const std::unique_ptr<SyncLane>& lane : lanes_) into.Add(lane->losses());
}

void EntryPool::Work(SyncLane& lane) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    task_ready_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
    // Because quit_ counts only once the queue is empty, entries already handed over are still
    // worked on.
    if (tasks_.empty()) return;  // told to quit, nothing left to do
    const Task task = tasks_.front();
    tasks_.pop_front();
    lock.unlock();
    Outcome outcome;
    outcome.index = task.index;
    const std::string& root = task.list == ResultList::Delete ? shared_.target_root : shared_.destination_root;
    try {
      TaskPoll poll(*this, task.index);
      FsStatus status = lane.Apply(task.list, *task.line, poll);
      if (!status) outcome.failure = status.error();
    } catch (const std::exception& e) {
      outcome.failure = FsError{EIO, root + *task.line, e.what()};
    } catch (...) {
      outcome.failure = FsError{EIO, root + *task.line, "未知错误"};
    }
    lock.lock();
    outcomes_.push_back(std::move(outcome));
    outcome_ready_.notify_one();
  }
}

}  // namespace tandra
