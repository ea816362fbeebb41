/*
 * Forks a child, takes away its right to start threads, proves that with a trial thread, and only
 * then runs the body; the parent turns the wait status into the result.
 */
#include "tests/support/without_threads.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

namespace tandra::test {

namespace {

constexpr int kNotDenied = 3;  // the child's status where threads were still had

}  // namespace

int RunWithoutThreads(const std::function<int()>& body) {
  // Text still buffered at the fork could otherwise be written by both processes.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return kThreadsNotDenied;
  if (child == 0) {
    // The group goes first: without root's uid, setgid would be refused.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(kNotDenied);
    const struct rlimit none {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(kNotDenied);
    try {
      std::thread([] {}).join();
      _exit(kNotDenied);
    } catch (const std::system_error&) {
    }
    try {
      _exit(body());
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kThreadsNotDenied;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  // Status 3 is reserved, so a body returning 3 would read as kThreadsNotDenied.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == kNotDenied) return kThreadsNotDenied;
  return WEXITSTATUS(status);
}

}  // namespace tandra::test
