// A RunFeedback for tests: records every call as one line of text, keeps the
// lists and titles like a host and can ask for a stop from the N-th
// PumpAndCheckStop on (the request then stays set, as a user's stop does).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/local_time.h"
#include "engine/run_feedback.h"
#include "engine/run_observer.h"

namespace tandra::test {

class RecordingFeedback : public RunFeedback {
 public:
  void ShowStatus(std::string_view text) override;
  void BeginProgress(int maximum) override;
  void StepProgress() override;
  void EndProgress() override;
  void ShowCopiedBytes(uint64_t copied, uint64_t size) override;
  bool PumpAndCheckStop() override;
  void ClearStopRequested() override;
  void SetListTitle(ResultList list, std::string_view text) override;
  std::vector<std::string> ReadList(ResultList list) override;
  void ClearList(ResultList list) override;
  void AppendLine(LineList list, std::string_view line) override;

  // Stop requested from the `n`-th poll on (1 = the first poll); 0 = never.
  int stop_at_poll = 0;
  // Called at every poll with its number (1-based), before the answer.
  std::function<void(int)> on_poll;

  std::vector<std::string> calls;
  // Every ShowCopiedBytes as {copied, size}; kept apart from `calls`.
  std::vector<std::pair<uint64_t, uint64_t>> copied_bytes;
  std::vector<std::string> lists[3];
  std::vector<std::string> log;
  std::string titles[3] = {"新建", "更新", "删除"};
  bool stop_requested = false;
  int polls = 0;
  int progress_max = 0;
  int progress_pos = 0;

  std::vector<std::string>& List(ResultList list) { return lists[static_cast<int>(list)]; }
  const std::string& Title(ResultList list) const { return titles[static_cast<int>(list)]; }
  // Calls that start with `prefix`, in order.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
};

// A RunObserver for tests: each call as one line of text.
//   "Listed <list> <line> <reason>[ source=<ms> target=<ms>]"
//   "Done <list> <line> <destination>"
//   "Failed <list> <line> <destination> <errno>"
// where <list> is New, Update or Delete and <reason> the ListReason's name.
class RecordingObserver : public RunObserver {
 public:
  void Listed(const ListedEntry& entry) override;
  void EntryDone(ResultList list, std::string_view line, std::string_view destination) override;
  void EntryFailed(ResultList list, std::string_view line, std::string_view destination,
                   const FsError& reason) override;

  std::vector<std::string> calls;
  // The Listed calls as "<list> <line>", in order.
  std::vector<std::string> listed;
};

// A clock that answers the given times one after another (the last repeats).
class ScriptedClock : public Clock {
 public:
  explicit ScriptedClock(std::vector<LocalTime> times) : times_(std::move(times)) {}
  LocalTime Now() const override;

 private:
  std::vector<LocalTime> times_;
  mutable size_t next_ = 0;
};

// A local time of day on 2024-05-01.
LocalTime At(int hour, int minute, int second);

}  // namespace tandra::test
