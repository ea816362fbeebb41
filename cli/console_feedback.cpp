#include "console_feedback.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "stop_signal.h"
#include "test_seam.h"

namespace tandra::cli {

namespace {

// Keeps at most `columns` terminal cells of a UTF-8 text, counting each code
// point as one cell and CJK ones as two, cutting only between code points.
std::string FitToColumns(std::string_view text, int columns) {
  std::string out;
  int used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) len = text.size() - i;
    const int width = (len >= 3) ? 2 : 1;
    if (used + width > columns) break;
    if (c < 0x20 || c == 0x7F) {
      out.push_back('?');
    } else {
      out.append(text.substr(i, len));
    }
    used += width;
    i += len;
  }
  return out;
}

}  // namespace

ConsoleFeedback::ConsoleFeedback(std::FILE* out, std::FILE* err, bool progress)
    : out_(out), err_(err), progress_enabled_(progress), out_is_terminal_(isatty(fileno(out)) == 1) {
#if TANDRA_TEST_HOOKS
  // Test hooks: the process interrupts (or kills) itself at the N-th poll, so
  // that tests drive the real Ctrl+C path, or a crash, at a known point.
  if (const char* at = std::getenv("TANDRA_TEST_SIGINT_AT_POLL")) interrupt_at_poll_ = std::atol(at);
  if (const char* at = std::getenv("TANDRA_TEST_KILL_AT_POLL")) kill_at_poll_ = std::atol(at);
  pause_at_poll_ = PausePoll();
#endif
  titles_[0] = "新建";
  titles_[1] = "更新";
  titles_[2] = "删除";
}

void ConsoleFeedback::ShowStatus(std::string_view text) {
  if (!progress_enabled_) return;
  status_.assign(text);
  Draw(false);
}

void ConsoleFeedback::BeginProgress(int maximum) {
  maximum_ = maximum;
  position_ = 0;
  progress_shown_ = true;
  Draw(true);
}

void ConsoleFeedback::StepProgress() { ++position_; }

void ConsoleFeedback::EndProgress() {
  progress_shown_ = false;
  ClearProgressLine();
}

bool ConsoleFeedback::PumpAndCheckStop() {
#if TANDRA_TEST_HOOKS
  ++polls_;
  if (polls_ == interrupt_at_poll_) raise(SIGINT);
  if (polls_ == kill_at_poll_) raise(SIGKILL);
  if (polls_ == pause_at_poll_) PauseAt("poll-" + std::to_string(polls_));
#endif
  return StopSignalled();
}

// One process runs one run: a stop signal that came before it started (at the
// question, say) still stops it.
void ConsoleFeedback::ClearStopRequested() {}

void ConsoleFeedback::SetListTitle(ResultList list, std::string_view text) {
  titles_[static_cast<int>(list)].assign(text);
}

bool ConsoleFeedback::AskYesNo(std::string_view text, std::string_view title) {
  ClearProgressLine();
  FlushOutput();
  if (ask_) return ask_(text);
  std::fprintf(err_, "%.*s: %.*s [y/N] ", static_cast<int>(title.size()), title.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(err_);
  // A stop signal while the question waits is a No.
  struct pollfd in {STDIN_FILENO, POLLIN, 0};
  while (poll(&in, 1, -1) < 0) {
    if (errno != EINTR || StopSignalled()) return false;
  }
  if (StopSignalled()) return false;
  char answer[64] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  std::string a(answer);
  while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' ')) a.pop_back();
  return a == "y" || a == "Y" || a == "yes" || a == "YES" || a == "Yes";
}

void ConsoleFeedback::ShowInfo(std::string_view text, std::string_view) {
  ClearProgressLine();
  PrintLine(text);
  FlushOutput();
}

void ConsoleFeedback::PrintLine(std::string_view line) {
  if (output_error_ != 0) return;
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fputc('\n', out_) == EOF) {
    NoteOutputError();
  }
}

bool ConsoleFeedback::FlushOutput() {
  if (output_error_ == 0 && std::fflush(out_) != 0) NoteOutputError();
  return output_error_ == 0;
}

void ConsoleFeedback::NoteOutputError() {
  output_error_ = errno != 0 ? errno : EIO;
}

std::vector<std::string> ConsoleFeedback::ReadList(ResultList list) { return lists_.Of(list); }

void ConsoleFeedback::ClearList(ResultList list) { lists_.Of(list).clear(); }

void ConsoleFeedback::AppendLine(LineList list, std::string_view line) {
  switch (list) {
    case LineList::New: lists_.new_lines.emplace_back(line); return;
    case LineList::Update: lists_.update_lines.emplace_back(line); return;
    case LineList::Delete: lists_.delete_lines.emplace_back(line); return;
    case LineList::RunLog: break;
  }
  log_.emplace_back(line);
  ClearProgressLine();
  PrintLine(line);
  // On a terminal each line shows as it comes; into a pipe or a file they
  // go in large writes, and everything is flushed before a question or exit.
  if (out_is_terminal_) FlushOutput();
}

void ConsoleFeedback::Draw(bool force) {
  if (!progress_enabled_ || !busy_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  int columns = 80;
  struct winsize ws {};
  if (ioctl(fileno(err_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  std::string counter;
  if (progress_shown_) counter = "[" + std::to_string(position_) + "/" + std::to_string(maximum_) + "] ";
  const int room = columns - 1 - static_cast<int>(counter.size());
  const std::string line = counter + FitToColumns(status_, room > 0 ? room : 0);
  std::fprintf(err_, "\r\033[K%s", line.c_str());
  std::fflush(err_);
  line_drawn_ = true;
}

void ConsoleFeedback::ClearProgressLine() {
  if (!line_drawn_) return;
  std::fprintf(err_, "\r\033[K");
  std::fflush(err_);
  line_drawn_ = false;
}

bool FinishRun(const char* command, const PlanStore& plan, ConsoleFeedback& feedback, const PlanHeader& header,
               bool new_check) {
  const FsStatus saved = plan.Save(feedback.lists(), header, feedback.log(), new_check);
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    feedback.PrintLine(feedback.Title(list));
  }
  if (!feedback.FlushOutput()) {
    std::fprintf(stderr, "tandra-cli %s: cannot write to standard output (%s); the run went on to its end\n", command,
                 std::strerror(feedback.OutputError()));
  }
  if (!saved) {
    std::fprintf(stderr, "tandra-cli %s: cannot write the plan: %s\n", command, saved.error().Message().c_str());
  }
  return saved.ok();
}

}  // namespace tandra::cli
