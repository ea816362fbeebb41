// Runs a program for a test and collects what it printed and how it ended.
#pragma once

#include <string>
#include <vector>

namespace tandra::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the child's peak resident memory
};

// Runs `argv` with `input` on standard input and the extra `env` entries
// ("NAME=value") added to the environment. With `as_nobody` and when running
// as root, the child drops to uid/gid 65534 through setpriv, so permission
// bits apply to it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& env = {}, bool as_nobody = false);

bool RunningAsRoot();

}  // namespace tandra::test
