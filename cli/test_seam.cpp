#include "test_seam.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

#include <climits>
#include <mutex>
#include <string>

#include "engine/fs/durable_writes.h"

namespace tandra::cli {

#if TANDRA_TEST_HOOKS

namespace {

const char* PausePoint() {
  static const char* const point = std::getenv("TANDRA_TEST_PAUSE_AT");
  return point;
}

}  // namespace

namespace {

class LoggedFlushes final : public FlushCalls {
 public:
  explicit LoggedFlushes(const char* log) : log_(log) {}
  int FlushFile(int fd) override {
    Log("file", fd);
    return FlushCalls::FlushFile(fd);
  }
  int FlushFolder(int fd) override {
    Log("folder", fd);
    return FlushCalls::FlushFolder(fd);
  }
  int SyncFileSystem(int fd) override {
    Log("syncfs", fd);
    return FlushCalls::SyncFileSystem(fd);
  }
  // A batch flushed by one syncfs: each of its files is flushed.
  int FlushFilesTogether(const int* fds, size_t count) override {
    const int rc = FlushCalls::FlushFilesTogether(fds, count);
    if (rc == 0) {
      for (size_t i = 0; i < count; ++i) Log("file", fds[i]);
    }
    return rc;
  }

 private:
  void Log(const char* what, int fd) {
    const int err = errno;
    char path[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    const std::string line = std::string(what) + " " + std::string(path, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    const int out = open(log_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
      if (write(out, line.data(), line.size()) < 0) {
        // The test sees the line missing.
      }
      close(out);
    }
    errno = err;
  }

  const char* log_;
  std::mutex mutex_;
};

}  // namespace

FlushCalls* TestFlushCalls() {
  const char* log = std::getenv("TANDRA_TEST_FLUSH_LOG");
  if (log == nullptr || *log == '\0') return nullptr;
  static LoggedFlushes flushes(log);
  return &flushes;
}

long PausePoll() {
  const char* point = PausePoint();
  if (point == nullptr || std::string_view(point).substr(0, 5) != "poll-") return 0;
  return std::atol(point + 5);
}

void PauseAt(std::string_view point) {
  const char* wanted = PausePoint();
  const char* fds = std::getenv("TANDRA_TEST_PAUSE_FDS");
  if (wanted == nullptr || fds == nullptr || point != wanted) return;
  int reached = -1, release = -1;
  if (std::sscanf(fds, "%d,%d", &reached, &release) != 2) return;
  const auto tell = [reached] {
    const char byte = 'p';
    while (write(reached, &byte, 1) < 0 && errno == EINTR) {
    }
  };
  // The stop signals wait while the point is told, and come in only inside
  // ppoll, which a signal always interrupts: each one handled while held is
  // told with one more byte, none slips in between.
  sigset_t stop_signals, before;
  sigemptyset(&stop_signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, s);
  sigprocmask(SIG_BLOCK, &stop_signals, &before);
  tell();
  struct pollfd wait_for {release, POLLIN, 0};
  while (ppoll(&wait_for, 1, nullptr, &before) < 0 && errno == EINTR) tell();
  sigprocmask(SIG_SETMASK, &before, nullptr);
  char answer = 0;
  while (read(release, &answer, 1) < 0 && errno == EINTR) {
  }
}

#else

FlushCalls* TestFlushCalls() { return nullptr; }

long PausePoll() { return 0; }

void PauseAt(std::string_view) {}

#endif

}  // namespace tandra::cli
