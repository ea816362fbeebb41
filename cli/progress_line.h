// The one-line progress display on a terminal's standard error: the entry
// counter, the entry being worked on and, during a Sync, how far it is over
// all its phases: the share done (by bytes, or by entries where no bytes are
// known), the bytes, a smoothed rate and the time left; elsewhere, during a
// large copy, the bytes copied and the rate. Redrawn at most ten times a
// second, in the terminal's width as wcwidth measures it, names escaped
// (terminal_text.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/run_feedback.h"

namespace tandra::cli {

class ProgressLine {
 public:
  // Draws nothing unless `enabled` (the caller's rule: standard error is a
  // terminal that can take it).
  ProgressLine(std::FILE* err, bool enabled);

  bool enabled() const { return enabled_; }
  // Draws only while the run is busy.
  void SetBusy(bool on) { busy_ = on; }
  // A new entry: forgets the bytes of the one before.
  void SetStatus(std::string_view text);
  void ShowCounter(int maximum);
  void Step() { ++position_; }
  void HideCounter() { counter_shown_ = false; }
  void SetBytes(uint64_t copied, uint64_t size);
  // The run's progress over all its phases at `now`; the rate is taken over
  // samples at least kRateSample apart and smoothed over about kRateSpan, so
  // that it does not jump with each small file.
  void SetOverall(const OverallProgress& progress, std::chrono::steady_clock::time_point now);
  void SetOverall(const OverallProgress& progress) { SetOverall(progress, std::chrono::steady_clock::now()); }
  static constexpr std::chrono::milliseconds kRateSample{500};
  static constexpr double kRateSpanSeconds = 5.0;
  // "47% 188.0 MiB / 400.0 MiB, 12.3 MiB/s, 0:17 left" (no rate and time
  // before anything was done; entries where no bytes are known).
  std::string OverallText() const;

  // Draws the line again; unless `force`, at most ten times a second.
  void Draw(bool force);
  // Removes the line from the terminal, if it is drawn.
  void Clear();

  // "512 B", "1.5 KiB", "12.0 MiB", "3.2 GiB".
  static std::string FormatBytes(double bytes);
  // "0:07", "12:34", "1:02:03".
  static std::string FormatLeft(double seconds);

 private:
  std::string Render(int columns) const;

  std::FILE* err_;
  bool enabled_;
  bool unthrottled_ = false;
  bool busy_ = false;
  bool drawn_ = false;
  bool counter_shown_ = false;
  int maximum_ = 0;
  int position_ = 0;
  std::string status_;
  bool bytes_shown_ = false;
  uint64_t copied_ = 0;
  uint64_t size_ = 0;
  std::chrono::steady_clock::time_point copy_started_{};
  std::chrono::steady_clock::time_point last_draw_{};
  bool overall_shown_ = false;
  OverallProgress overall_;
  // The first and the last sample, and the smoothed rates (per second);
  // until a sample is kRateSample long, the average since the first.
  std::chrono::steady_clock::time_point started_at_{};
  uint64_t started_bytes_ = 0;
  int64_t started_entries_ = 0;
  std::chrono::steady_clock::time_point sampled_at_{};
  uint64_t sampled_bytes_ = 0;
  int64_t sampled_entries_ = 0;
  double byte_rate_ = -1;  // below 0: no sample yet
  double entry_rate_ = -1;
  double first_byte_rate_ = 0;
  double first_entry_rate_ = 0;
};

}  // namespace tandra::cli
