#include "console_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "terminal_text.h"

namespace tandra::cli {

namespace {

bool IsTerminal(std::FILE* file) { return isatty(fileno(file)) == 1; }

// A terminal that can take the progress line's cursor movements.
bool CanDrawProgress(std::FILE* err) {
  if (!IsTerminal(err)) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

// Someone may be reading at the other end as the lines come: a terminal, a
// pipe (| tee) or a socket. Files and devices such as /dev/null take large
// writes.
bool HasReader(std::FILE* file) {
  if (IsTerminal(file)) return true;
  struct stat st {};
  return fstat(fileno(file), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

void PrintError(std::FILE* err, std::string_view text) {
  const std::string line = "tandra-cli: " + (IsTerminal(err) ? EscapeForTerminal(text) : std::string(text)) + "\n";
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

ConsoleOutput::ConsoleOutput(std::FILE* out, std::FILE* err, OutputMode mode)
    : out_(out), err_(err), mode_(mode), out_is_terminal_(IsTerminal(out)), flush_each_line_(HasReader(out)),
      progress_(err, !mode.quiet && CanDrawProgress(err)) {}

void ConsoleOutput::Text(std::string_view line) {
  if (mode_.quiet || mode_.json) return;
  if (out_is_terminal_) {
    WriteOut(EscapeForTerminal(line));
  } else {
    WriteOut(line);
  }
}

void ConsoleOutput::Event(const JsonEvent& event) {
  if (!mode_.json) return;
  WriteOut(event.Line());
}

void ConsoleOutput::Error(std::string_view text) {
  progress_.Clear();
  PrintError(err_, text);
}

void ConsoleOutput::WriteOut(std::string_view line) {
  if (error_ != 0) return;
  // The progress line shares the screen only with a terminal's output.
  if (out_is_terminal_) progress_.Clear();
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fputc('\n', out_) == EOF) {
    error_ = errno != 0 ? errno : EIO;
    return;
  }
  if (flush_each_line_) Flush();
}

bool ConsoleOutput::Flush() {
  if (error_ != 0) return false;
  errno = 0;
  if (std::fflush(out_) != 0) error_ = errno != 0 ? errno : EIO;
  return error_ == 0;
}

}  // namespace tandra::cli
