// What the running panel says beside its progress bar: the entries done of
// the phase's, the share done in percent, and the time left. The time left
// comes from the rate of entries of the last ten seconds, so that it neither
// jumps with each small file (nor with each large one among small ones) nor
// keeps a rate long gone; it is worked out once a second and counts down in
// between. A Sync is followed as a whole instead (Whole): its entries over
// all its phases, and where it knows its bytes, the share and the rate by
// bytes.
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
  void Step() {
    if (!whole_) ++done_;
  }
  int done() const { return static_cast<int>(done_); }
  int total() const { return static_cast<int>(total_); }

  // A whole run starts at `now`: from then on the figures come from Whole
  // and the phases' Begin and Step change nothing.
  void BeginWhole(Clock::time_point now);
  bool whole() const { return whole_; }
  void Whole(int64_t entries_done, int64_t entries_total, uint64_t bytes_done, uint64_t bytes_total);
  // The share done, 0 to 1.
  double Share() const;

  // The seconds left at `now`, or a negative number while there is no
  // estimate (too early, nothing done yet, or no entry done for a while).
  double SecondsLeft(Clock::time_point now);
  // "123/4567  2%  剩余 00:01:23" (the time left as 【操作耗时】 shows a
  // duration; "剩余 --:--:--" while there is none); empty before a phase.
  // A whole run that knows its bytes shows their rate before the time left:
  // "123/4567  2%  12.3 MiB/s  剩余 00:01:23".
  std::string Text(Clock::time_point now);

 private:
  void TakeSample(Clock::time_point now);
  // What the rate and the time left are measured in: entries, or the bytes
  // of a whole run that knows them.
  bool ByBytes() const { return whole_ && bytes_total_ > 0; }
  double Measured() const { return ByBytes() ? static_cast<double>(bytes_done_) : static_cast<double>(done_); }
  double MeasuredTotal() const { return ByBytes() ? static_cast<double>(bytes_total_) : static_cast<double>(total_); }

  int64_t total_ = 0;
  int64_t done_ = 0;
  uint64_t bytes_total_ = 0;
  uint64_t bytes_done_ = 0;
  bool begun_ = false;
  bool whole_ = false;
  double rate_ = -1;  // of the last sample, per second
  struct Sample {
    Clock::time_point at;
    double done;
  };
  std::deque<Sample> samples_;  // the start, then one a second; the last kSamplesKept + 1
  double estimate_ = -1;        // seconds left at the last sample
};

}  // namespace tandra::ui
