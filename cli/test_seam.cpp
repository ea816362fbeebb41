#include "test_seam.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>

#include "engine/fs/durable_writes.h"
#include "engine/sync/sync_entry.h"
#include "stop_signal.h"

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

bool TestCommitsInOrder() {
  const char* given = std::getenv("TANDRA_TEST_COMMITS_IN_ORDER");
  return given != nullptr && given[0] == '1';
}

long PauseNumber(std::string_view prefix) {
  const char* point = PausePoint();
  if (point == nullptr || !std::string_view(point).starts_with(prefix)) return 0;
  return std::atol(point + prefix.size());
}

void PauseAt(std::string_view point) {
  const char* wanted = PausePoint();
  const char* fds = std::getenv("TANDRA_TEST_PAUSE_FDS");
  if (wanted == nullptr || fds == nullptr || point != wanted) return;
  int reached = -1, release = -1;
  if (std::sscanf(fds, "%d,%d", &reached, &release) != 2) return;
  // Each stop signal handled while held is told with one more byte, by the
  // handler itself: the point may be reached on any thread, and the signals
  // go to the one that runs the command.
  TellStopSignalsTo(reached);
  const char byte = 'p';
  while (write(reached, &byte, 1) < 0 && errno == EINTR) {
  }
  struct pollfd wait_for {release, POLLIN, 0};
  while (poll(&wait_for, 1, -1) < 0 && errno == EINTR) {
  }
  TellStopSignalsTo(-1);
  char answer = 0;
  while (read(release, &answer, 1) < 0 && errno == EINTR) {
  }
}

namespace {

long EnvNumber(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : 0;
}

// The Sync's hooks, at the moments its workers reach: each stop signal is
// seen there at once (not only at the run thread's next poll), and a test
// may hold the process, interrupt or kill it at the N-th entry started or
// the N-th block of a large copy.
class HookedEntries final : public EntrySeam {
 public:
  void BeforeEntry(ResultList, std::string_view) override {}
  bool StopAt(Moment moment, ResultList, std::string_view) override {
    if (moment == Moment::Start) {
      const long n = ++entries_;
      PauseAt("entry-" + std::to_string(n));
      if (n == sigint_at_entry_) kill(getpid(), SIGINT);
      if (n == kill_at_entry_) kill(getpid(), SIGKILL);
    } else if (moment == Moment::Block) {
      const long n = ++blocks_;
      PauseAt("block-" + std::to_string(n));
      if (n == kill_at_block_) kill(getpid(), SIGKILL);
    }
    // The signal just sent is handled on another thread: wait for it.
    if (moment == Moment::Start && entries_.load() == sigint_at_entry_) {
      while (!StopSignalled()) sched_yield();
    }
    return StopSignalled();
  }

  const long sigint_at_entry_ = EnvNumber("TANDRA_TEST_SIGINT_AT_ENTRY");
  const long kill_at_entry_ = EnvNumber("TANDRA_TEST_KILL_AT_ENTRY");
  const long kill_at_block_ = EnvNumber("TANDRA_TEST_KILL_AT_BLOCK");

 private:
  std::atomic<long> entries_{0};
  std::atomic<long> blocks_{0};
};

}  // namespace

EntrySeam* TestEntrySeam() {
  static HookedEntries hooks;
  const char* point = PausePoint();
  const bool pauses = point != nullptr && (std::string_view(point).starts_with("entry-") ||
                                           std::string_view(point).starts_with("block-"));
  if (!pauses && hooks.sigint_at_entry_ == 0 && hooks.kill_at_entry_ == 0 && hooks.kill_at_block_ == 0) {
    return nullptr;
  }
  return &hooks;
}

#else

FlushCalls* TestFlushCalls() { return nullptr; }

EntrySeam* TestEntrySeam() { return nullptr; }

bool TestCommitsInOrder() { return false; }

long PauseNumber(std::string_view) { return 0; }

void PauseAt(std::string_view) {}

#endif

}  // namespace tandra::cli
