/*
 * Gives a command one path to its exit status: the constructor judges the output mode and starts
 * the summary, and both Refuse overloads pass through Finish to FinishCommand.
 */
#include "command_run.h"

#include "check_command.h"
#include "stop_signal.h"

namespace tandra::cli {

CommandRun::CommandRun(std::string_view command, const OutputMode& mode)
    : usable_(OutputModeFits(mode)), output_(stdout, stderr, mode) {
  summary_.Text("command", command);
}

int CommandRun::Refuse(const std::string& message) { return Refuse(message, kExitRefused); }

int CommandRun::Refuse(const std::string& message, int status) {
  output_.Error(message);
  summary_.Text("outcome", "refused").Text("error", message);
  // A stop signal overrides even a refusal's own status, so a caller sees that the user ended the
  // run.
  return Finish(StopSignalled() ? StoppedExitStatus() : status);
}

int CommandRun::Finish(int status) { return FinishCommand(output_, summary_, status); }

}  // namespace tandra::cli
