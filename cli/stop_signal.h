// The command line's stop command. The signals are handled on the thread that
// runs the command (the workers of a run block them); the flag is atomic, so
// every thread may read it. The first SIGINT (Ctrl+C), SIGTERM or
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
// While `fd` is not -1, the handler writes one byte to it for each stop
// signal it handles (a test seam holding the process tells the test so).
void TellStopSignalsTo(int fd);

}  // namespace tandra::cli
