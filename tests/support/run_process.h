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

// Runs `argv` with its standard output a pipe that nobody reads any more (the
// reading end is closed before the child starts), as `prog | head -1` looks
// once head has gone. Standard error is collected as usual.
ProcessResult RunProcessWithClosedOutput(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env = {});

// Which standard streams of a child are a terminal.
struct TerminalSides {
  bool out = false;
  bool err = false;
};

// Runs `argv` with the streams `sides` names on one pseudo-terminal of
// `columns` columns (output post-processing off, so the bytes come back as
// written) and the others on pipes; standard input reads nothing. What the
// child wrote to the terminal comes back in `out` when standard output is
// on it, else in `err`.
ProcessResult RunProcessOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   TerminalSides sides, unsigned short columns = 80);

// A process started in the background and, with `hold_at`, held at that point
// of its run by the test seam of tandra-cli (cli/test_seam.h): no timing is
// involved, the child waits until Release(). Its output goes to files, so it
// never blocks on a full pipe. The destructor kills a child still running.
class HeldProcess {
 public:
  // With `out_to_pipe`, standard output is a pipe instead of a file, and
  // OutputSoFar() reads what has come through it.
  HeldProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& hold_at, bool out_to_pipe = false);
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  // True once the child has reached the point; false when it ended first.
  // Called again while the child is held: true once it has handled a signal.
  bool WaitUntilHeld();
  // Lets the child go on from the point.
  void Release();
  void Signal(int signo);
  // Releases the child, waits for its end and gives what it printed.
  ProcessResult Wait();
  int pid() const { return pid_; }
  // What the child has written into its standard output pipe so far, without
  // waiting (only with `out_to_pipe`).
  std::string OutputSoFar();

 private:
  int pid_ = -1;
  int reached_ = -1;  // read end: one byte when the point is reached
  int release_ = -1;  // write end: closed to let the child go on
  int out_pipe_ = -1;  // read end of standard output, with `out_to_pipe`
  std::string out_read_;
  std::string out_path_, err_path_;
  bool reaped_ = false;
};

}  // namespace tandra::test
