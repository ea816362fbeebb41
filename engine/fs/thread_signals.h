// The threads a run starts leave the process's stop signals (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) and SIGPIPE to the thread that runs the command:
// a thread inherits the signal mask of the thread that makes it, so the
// mask is set around their start.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace tandra {

// While it lives, the calling thread blocks those signals; threads started
// meanwhile keep them blocked for good.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, &old_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace tandra
