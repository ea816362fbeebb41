// What every command that runs something shares from its start to its exit
// status: its output, its JSON summary, the refusal before anything happens
// and the end (FinishCommand).
#pragma once

#include <string>
#include <string_view>

#include "console_output.h"
#include "json_event.h"

namespace tandra::cli {

class CommandRun {
 public:
  // The output of `mode` and a summary of "command": `command`. With -q
  // given with --json or -v, the command is unusable: that was said on
  // standard error, and the caller returns kExitRefused.
  CommandRun(std::string_view command, const OutputMode& mode);

  bool usable() const { return usable_; }
  ConsoleOutput& output() { return output_; }
  JsonEvent& summary() { return summary_; }

  // Says `message` on standard error, notes the refusal in the summary and
  // ends: kExitRefused, or the stop status when a stop signal came first.
  int Refuse(const std::string& message);
  // The same, ending with `status` (a refusal with an exit status of its own).
  int Refuse(const std::string& message, int status);
  // Ends with `status`: FinishCommand.
  int Finish(int status);

 private:
  bool usable_;
  ConsoleOutput output_;
  JsonEvent summary_{"summary"};
};

}  // namespace tandra::cli
