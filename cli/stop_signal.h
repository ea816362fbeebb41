// The command line's stop command. The first SIGINT (Ctrl+C), SIGTERM or
// SIGHUP asks the run to stop at its next step: it cleans up, writes its lists
// back and the process exits with 128 + that signal's number. A second signal
// of any of the three ends the process at once (every file is written through
// a temporary file and a rename, so old files stay whole). SIGPIPE is ignored:
// a closed standard output shows as a failed write, which stops the printing
// and not the run.
#pragma once

namespace tandra::cli {

void InstallStopSignals();
bool StopSignalled();
// The exit status of a run that a signal stopped: 128 + its number.
int StoppedExitStatus();

}  // namespace tandra::cli
