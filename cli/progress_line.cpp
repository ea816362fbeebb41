#include "progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "terminal_text.h"

namespace tandra::cli {

ProgressLine::ProgressLine(std::FILE* err, bool enabled) : err_(err), enabled_(enabled) {
#if TANDRA_TEST_HOOKS
  // Test hook: every call draws, so that a test sees each line it causes.
  if (const char* every = std::getenv("TANDRA_TEST_PROGRESS_UNTHROTTLED")) unthrottled_ = every[0] == '1';
#endif
}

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
  if (!bytes_shown_ || copied < copied_) copy_started_ = std::chrono::steady_clock::now();
  bytes_shown_ = true;
  copied_ = copied;
  size_ = size;
}

std::string ProgressLine::FormatBytes(double bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(static_cast<long long>(bytes)) + " B";
  int unit = -1;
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
  if (bytes_shown_) {
    head += FormatBytes(static_cast<double>(copied_)) + " / " + FormatBytes(static_cast<double>(size_));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_started_).count();
    if (copied_ > 0 && seconds > 0) head += ", " + FormatBytes(static_cast<double>(copied_) / seconds) + "/s";
    head += "  ";
  }
  // The last column stays free: a line that fills it makes some terminals wrap.
  const int room = columns - 1 - DisplayWidth(head);
  if (room <= 0) return FitToColumns(head, columns - 1);
  return head + FitToColumns(EscapeForTerminal(status_), room);
}

void ProgressLine::Draw(bool force) {
  if (!enabled_ || !busy_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && !unthrottled_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  int columns = 80;
  struct winsize ws {};
  if (ioctl(fileno(err_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  const std::string line = Render(columns);
  std::fprintf(err_, "\r\033[K%s", line.c_str());
  std::fflush(err_);
  drawn_ = true;
}

void ProgressLine::Clear() {
  if (!drawn_) return;
  std::fprintf(err_, "\r\033[K");
  std::fflush(err_);
  drawn_ = false;
}

}  // namespace tandra::cli
