// Everything tandra-cli writes while it runs a command. Standard output gets
// the run's log lines and titles (text), or one JSON object per event
// (--json), or nothing (-q); standard error gets every error and refusal,
// prefixed "tandra-cli: ", and on a terminal the progress line.
//
// On a terminal, names are written escaped (terminal_text.h); into a pipe or
// a file they keep their bytes. Standard output is flushed after every line
// when it is a terminal, a pipe or a socket, so a reader at the other end
// (| tee) sees a long run as it goes; into a file it goes in large writes. A write to standard output that fails
// (a closed pipe, a full disk) ends the writing there and nothing else:
// Failed() tells.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "json_event.h"
#include "progress_line.h"

namespace tandra::cli {

struct OutputMode {
  bool quiet = false;    // -q: nothing on standard output, errors only
  bool verbose = false;  // -v: also why each entry was listed
  bool json = false;     // --json: events instead of text
};

// "tandra-cli: " + `text` and a line end on `err`, escaped when it is a
// terminal.
void PrintError(std::FILE* err, std::string_view text);

class ConsoleOutput {
 public:
  ConsoleOutput(std::FILE* out, std::FILE* err, OutputMode mode);

  const OutputMode& mode() const { return mode_; }
  bool json() const { return mode_.json; }
  bool verbose() const { return mode_.verbose; }

  // A line of text on standard output; nothing with -q or --json.
  void Text(std::string_view line);
  // An event on standard output; nothing without --json.
  void Event(const JsonEvent& event);
  // An error or refusal on standard error, in every mode.
  void Error(std::string_view text);

  // Flushes standard output; true when every write to it went through.
  bool Flush();
  bool Failed() const { return error_ != 0; }
  int FailureCode() const { return error_; }

  ProgressLine& progress() { return progress_; }

 private:
  void WriteOut(std::string_view line);

  std::FILE* out_;
  std::FILE* err_;
  OutputMode mode_;
  bool out_is_terminal_;
  bool flush_each_line_;
  int error_ = 0;
  ProgressLine progress_;
};

}  // namespace tandra::cli
