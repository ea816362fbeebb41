#include "stop_signal.h"

#include <csignal>

namespace tandra::cli {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_signal = 0;

void OnStop(int signo) {
  if (g_signal == 0) g_signal = signo;
  // From now on any of the three ends the process as it normally would.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (const int s : kStopSignals) sigaction(s, &fallback, nullptr);
}

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  for (const int s : kStopSignals) sigaddset(&action.sa_mask, s);
  // Interrupted reads and writes carry on; the question on the terminal
  // waits with poll, which a signal always interrupts.
  action.sa_flags = SA_RESTART;
  for (const int s : kStopSignals) sigaction(s, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool StopSignalled() { return g_signal != 0; }


int StoppedExitStatus() { return 128 + (g_signal != 0 ? g_signal : SIGINT); }

}  // namespace tandra::cli
