#include "stop_signal.h"

#include <csignal>

namespace tandra::cli {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnInterrupt(int) {
  g_stop = 1;
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace

void InstallStopSignal() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
}

bool StopSignalled() { return g_stop != 0; }

void ClearStopSignal() { g_stop = 0; }

}  // namespace tandra::cli
