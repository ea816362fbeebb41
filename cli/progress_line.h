// The one-line progress display on a terminal's standard error: the entry
// counter, the entry being worked on and, during a large copy, the bytes
// copied and the rate. Redrawn at most ten times a second, in the terminal's
// width as wcwidth measures it, names escaped (terminal_text.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

  // Draws the line again; unless `force`, at most ten times a second.
  void Draw(bool force);
  // Removes the line from the terminal, if it is drawn.
  void Clear();

  // "512 B", "1.5 KiB", "12.0 MiB", "3.2 GiB".
  static std::string FormatBytes(double bytes);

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
};

}  // namespace tandra::cli
