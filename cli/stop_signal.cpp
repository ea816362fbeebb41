#include "stop_signal.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace tandra::cli {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set by the handler on whichever thread takes the signal, read by every
// thread of the run.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_tell_fd{-1};

void OnStop(int signo) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signo);
  const int tell = g_tell_fd.load();
  if (tell >= 0) {
    const char byte = 's';
    const ssize_t written = write(tell, &byte, 1);
    (void)written;  // a test that misses the byte fails on its own
  }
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

bool StopSignalled() { return g_signal.load() != 0; }

int StoppedExitStatus() {
  const int signo = g_signal.load();
  return 128 + (signo != 0 ? signo : SIGINT);
}

void TellStopSignalsTo(int fd) { g_tell_fd.store(fd); }

}  // namespace tandra::cli
