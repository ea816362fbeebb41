/*
 * Keeps the state of a one-line display and rewrites that line in place on the stream it was
 * given. The setters only store values; Draw has Render turn them into text and sends it out, and
 * Clear wipes the line again. SetOverall derives the rates that OverallText later reads, and once
 * it has been called, the overall share takes the place of the single copy's bytes. There is no
 * locking, so calls from several threads need to be serialised by the caller.
 */
#include "progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "terminal_text.h"

namespace tandra::cli {

ProgressLine::ProgressLine(std::FILE* err, bool enabled) : err_(err), enabled_(enabled) {
#if TANDRA_TEST_HOOKS
  // Test hook: every call draws, so that a test sees each line it causes.
  if (const char* every = std::getenv("TANDRA_TEST_PROGRESS_UNTHROTTLED")) unthrottled_ = every[0] == '1';
#endif
}

// Dropping bytes_shown_ also makes the next SetBytes restart the copy's clock, so that the new
// entry's rate does not include the time of the one before.
void ProgressLine::SetStatus(std::string_view text) {
  status_.assign(text);
  bytes_shown_ = false;
}

void ProgressLine::ShowCounter(int maximum) {
  counter_shown_ = true;
  maximum_ = maximum;
  position_ = 0;
}

void ProgressLine::SetBytes(uint64_t copied, uint64_t size) {
  // A count that went down means another copy began without a SetStatus in between; its rate needs
  // a clock of its own.
  if (!bytes_shown_ || copied < copied_) copy_started_ = std::chrono::steady_clock::now();
  bytes_shown_ = true;
  copied_ = copied;
  size_ = size;
}

void ProgressLine::SetOverall(const OverallProgress& progress, std::chrono::steady_clock::time_point now) {
  // Counts that go backwards belong to a new run. Sampling starts over, as the unsigned byte
  // differences below would wrap to huge values otherwise.
  if (!overall_shown_ || progress.bytes_done < sampled_bytes_ || progress.entries_done < sampled_entries_) {
    overall_shown_ = true;
    started_at_ = sampled_at_ = now;
    started_bytes_ = sampled_bytes_ = progress.bytes_done;
    started_entries_ = sampled_entries_ = progress.entries_done;
    byte_rate_ = entry_rate_ = -1;
    first_byte_rate_ = first_entry_rate_ = 0;
  } else if (byte_rate_ < 0 && now - started_at_ < kRateSample) {
    // Too short for a sample: the average so far.
    const double seconds = std::chrono::duration<double>(now - started_at_).count();
    if (seconds > 0) {
      first_byte_rate_ = static_cast<double>(progress.bytes_done - started_bytes_) / seconds;
      first_entry_rate_ = static_cast<double>(progress.entries_done - started_entries_) / seconds;
    }
  } else if (now - sampled_at_ >= kRateSample) {
    const double seconds = std::chrono::duration<double>(now - sampled_at_).count();
    const double bytes = static_cast<double>(progress.bytes_done - sampled_bytes_) / seconds;
    const double entries = static_cast<double>(progress.entries_done - sampled_entries_) / seconds;
    // Each sample counts for what its length is of the span.
    const double weight = 1 - std::exp(-seconds / kRateSpanSeconds);
    // The first full sample is taken as it is, later ones are blended in. A sample of 0.5 s weighs
    // 1 - exp(-0.1), about 0.095: a rate of 10 followed by a sample of 20 becomes about 10.95.
    byte_rate_ = byte_rate_ < 0 ? bytes : byte_rate_ + weight * (bytes - byte_rate_);
    entry_rate_ = entry_rate_ < 0 ? entries : entry_rate_ + weight * (entries - entry_rate_);
    sampled_at_ = now;
    sampled_bytes_ = progress.bytes_done;
    sampled_entries_ = progress.entries_done;
  }
  // Stored on each call, so the share shown stays current even when no new rate sample was due.
  overall_ = progress;
}

std::string ProgressLine::FormatLeft(double seconds) {
  // Rounded up, so that 0:00 appears only when nothing is left; a negative time counts as zero.
  // 3723 seconds give 1:02:03.
  const auto whole = static_cast<long long>(std::ceil(std::max(0.0, seconds)));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

std::string ProgressLine::OverallText() const {
  const OverallProgress& p = overall_;
  const bool by_bytes = p.bytes_total > 0;
  const double done = by_bytes ? static_cast<double>(p.bytes_done) : static_cast<double>(p.entries_done);
  const double total = by_bytes ? static_cast<double>(p.bytes_total) : static_cast<double>(p.entries_total);
  // Rounded down, so 399.9 of 400 still reads 99%. More done than the total is capped at 100, and
  // a total of zero reads as 100.
  const int percent = total > 0 ? static_cast<int>(std::min(100.0, std::floor(done * 100 / total))) : 100;
  std::string text = std::to_string(percent) + "%";
  if (by_bytes) text += " " + FormatBytes(done) + " / " + FormatBytes(total);
  // Both smoothed rates are set together, so testing byte_rate_ tells for either whether a sample
  // exists yet.
  const double rate = byte_rate_ >= 0 ? (by_bytes ? byte_rate_ : entry_rate_)
                                      : (by_bytes ? first_byte_rate_ : first_entry_rate_);
  // A rate of zero leaves out the time as well, which would need a division by it.
  if (rate > 0) {
    text += by_bytes ? ", " + FormatBytes(rate) + "/s" : "";
    text += ", " + FormatLeft((total - done) / rate) + " left";
  }
  return text;
}

std::string ProgressLine::FormatBytes(double bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(static_cast<long long>(bytes)) + " B";
  int unit = -1;
  // 1536 is divided once and gives "1.5 KiB". The limit on `unit` keeps the index inside the
  // table, so larger values stay in TiB.
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

std::string ProgressLine::Render(int columns) const {
  std::string head;
  if (counter_shown_) head = "[" + std::to_string(position_) + "/" + std::to_string(maximum_) + "] ";
  if (overall_shown_) {
    // The bytes of a large copy at work are in the overall ones.
    head += OverallText() + "  ";
  } else if (bytes_shown_) {
    head += FormatBytes(static_cast<double>(copied_)) + " / " + FormatBytes(static_cast<double>(size_));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_started_).count();
    if (copied_ > 0 && seconds > 0) head += ", " + FormatBytes(static_cast<double>(copied_) / seconds) + "/s";
    head += "  ";
  }
  // The last column stays free: a line that fills it makes some terminals wrap.
  const int room = columns - 1 - DisplayWidth(head);
  // No room for the status: the head alone is cut to the width.
  if (room <= 0) return FitToColumns(head, columns - 1);
  // Escaped before it is fitted, because escaping can change how many columns the text takes.
  return head + FitToColumns(EscapeForTerminal(status_), room);
}

void ProgressLine::Draw(bool force) {
  if (!enabled_ || !busy_) return;
  const auto now = std::chrono::steady_clock::now();
  // A forced draw also moves last_draw_, so it delays the next unforced one.
  if (!force && !unthrottled_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  // Used when the stream is no terminal or reports a width of 0.
  int columns = 80;
  struct winsize ws {};
  if (ioctl(fileno(err_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  const std::string line = Render(columns);
  // Returns to the first column and erases to the line's end; without a newline, the next draw
  // lands on the same line.
  std::fprintf(err_, "\r\033[K%s", line.c_str());
  std::fflush(err_);
  drawn_ = true;
}

void ProgressLine::Clear() {
  // Tests drawn_ rather than busy_, so a line left over after the run stopped being busy can still
  // be removed.
  if (!drawn_) return;
  std::fprintf(err_, "\r\033[K");
  std::fflush(err_);
  drawn_ = false;
}

}  // namespace tandra::cli
