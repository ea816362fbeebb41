// Runs a piece of a test in a child process that can start no thread, as a
// limit on the user's processes (ulimit -u, a container's pids limit) leaves
// a program.
#pragma once

#include <functional>

namespace tandra::test {

// What RunWithoutThreads gives where no child without threads could be had.
inline constexpr int kThreadsNotDenied = -1;

// Forks a child that gives up root's rights (uid and gid 65534: root is not
// held to the limit), sets RLIMIT_NPROC to 0 and makes sure no thread can be
// started, then runs `body` there and ends with what it returns (0 to 2; 2 where
// it throws). Gives the child's exit status, 128 + the signal that ended it, or
// kThreadsNotDenied. What the test shares with the child (descriptors,
// files) must be readable by uid 65534 where it runs as root.
int RunWithoutThreads(const std::function<int()>& body);

}  // namespace tandra::test
