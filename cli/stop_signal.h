// The command line's stop command: the first Ctrl+C (SIGINT) sets a flag that
// the run sees at its next poll; a second Ctrl+C ends the process as usual.
#pragma once

namespace tandra::cli {

void InstallStopSignal();
bool StopSignalled();
void ClearStopSignal();

}  // namespace tandra::cli
