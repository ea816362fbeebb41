/*
 * Turns SIGTERM and SIGHUP into the Qt signal `received`. The handler only writes the signal
 * number into a pipe; a socket notifier then calls Read from the event loop, where ordinary Qt
 * code may run. The handler reaches the pipe through the global g_write_end, so one instance at a
 * time can be served.
 */
#include "close_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tandra::ui {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP};
volatile sig_atomic_t g_write_end = -1;

void OnSignal(int signo) {
  // write may change errno, which the interrupted code may be about to check.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  if (g_write_end >= 0) {
    // A full pipe holds enough of them already.
    [[maybe_unused]] const ssize_t written = write(g_write_end, &byte, 1);
  }
  errno = saved;
}

}  // namespace

CloseSignals::CloseSignals(QObject* parent) : QObject(parent) {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "tandra: SIGTERM and SIGHUP end the program without closing the window (%s)\n",
                 std::strerror(errno));
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  // Set before the handlers are installed, so the first signal already finds the pipe.
  g_write_end = pipe_[1];
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &CloseSignals::Read);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signo : kSignals) sigaction(signo, &action, nullptr);
}

CloseSignals::~CloseSignals() {
  if (pipe_[0] < 0) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Default actions return before the pipe closes, so no later signal writes to a closed
  // descriptor.
  for (const int signo : kSignals) sigaction(signo, &action, nullptr);
  g_write_end = -1;
  close(pipe_[0]);
  close(pipe_[1]);
}

void CloseSignals::Read() {
  unsigned char bytes[64];
  ssize_t n;
  // The pipe is non-blocking: once it is empty read gives -1 and the loop ends instead of stalling
  // the event loop.
  while ((n = read(pipe_[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) emit received(bytes[i]);
  }
}

}  // namespace tandra::ui
