// What the running panel says beside its progress bar: the entries done of
// the phase's, the share done in percent, and the time left. The time left
// comes from the rate of entries of the last ten seconds, so that it neither
// jumps with each small file (nor with each large one among small ones) nor
// keeps a rate long gone; it is worked out once a second and counts down in
// between.
#pragma once

#include <chrono>
#include <deque>
#include <string>

namespace tandra::ui {

class RunProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // The time of the first estimate after a phase starts, how often the rate
  // is measured, and how far back it looks.
  static constexpr std::chrono::seconds kFirstEstimate{2};
  static constexpr std::chrono::seconds kSampleEvery{1};
  static constexpr int kSamplesKept = 10;

  // A new phase of `total` entries starts at `now`.
  void Begin(int total, Clock::time_point now);
  void Step() { ++done_; }
  int done() const { return done_; }
  int total() const { return total_; }

  // The seconds left at `now`, or a negative number while there is no
  // estimate (too early, nothing done yet, or no entry done for a while).
  double SecondsLeft(Clock::time_point now);
  // "123/4567  2%  剩余 00:01:23" (the time left as 【操作耗时】 shows a
  // duration; "剩余 --:--:--" while there is none); empty before a phase.
  std::string Text(Clock::time_point now);

 private:
  void TakeSample(Clock::time_point now);

  int total_ = 0;
  int done_ = 0;
  bool begun_ = false;
  struct Sample {
    Clock::time_point at;
    int done;
  };
  std::deque<Sample> samples_;  // the start, then one a second; the last kSamplesKept + 1
  double estimate_ = -1;        // seconds left at the last sample
};

}  // namespace tandra::ui
