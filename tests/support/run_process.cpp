/*
 * Starts child programs with fork and execvp, gives them pipes, a pseudo-terminal or temporary
 * files as standard streams, and turns the wait status into a ProcessResult. The blocking
 * functions read the child's output to its end before they reap it, since a child stuck on a full
 * pipe would never exit. HeldProcess spreads the same work over its lifetime: the constructor
 * starts the child, WaitUntilHeld and Release steer it through two pipes, and Wait or the
 * destructor reaps it. A program that cannot be executed shows up as exit code 127.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tandra::test {

bool RunningAsRoot() { return geteuid() == 0; }

ProcessResult RunProcess(const std::vector<std::string>& argv_in, const std::string& input,
                         const std::vector<std::string>& env, bool as_nobody) {
  std::vector<std::string> argv = argv_in;
  if (as_nobody && RunningAsRoot()) {
    // setpriv replaces itself with the program, so the pid and the wait status below are still the
    // program's own.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must not keep in_pipe[1]: while it held that copy, its own standard input would
    // never reach end of file.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    // putenv keeps the pointer, not a copy; the strings outlive it because `env` stays in place
    // until exec.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and the stdio buffers inherited from the test, which would
    // otherwise be run or written twice.
    _exit(127);
  }
  // With the child's ends still open here, the reads below would never see end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  // Ends when both outputs have closed, whether or not all input was taken; a child may exit
  // without reading it.
  while (out_open || err_open) {
    struct pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // An interrupted poll leaves every revents at 0, so the loop below does nothing and poll runs
    // again.
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w <= 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      // A stream's slot in fds shifts as others close, so it is told by its descriptor, not by i.
      std::string& sink = fds[i].fd == out_pipe[0] ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        (fds[i].fd == out_pipe[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this child alone; ru_maxrss is in KiB on Linux.
  wait4(pid, &status, 0, &usage);
  result.peak_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

namespace {

// Runs in the forked child and never returns: either exec replaces the process or it ends with
// 127.
void ExecChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Just one of the two fields is set: a child killed by SIGKILL gives signal 9 and leaves exit_code
// at -1.
void Collect(int status, ProcessResult& result) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Creates an empty file and returns its name, which mkstemp writes over the X's. The file stays,
// so the child can open it without O_CREAT; the caller must unlink it.
std::string TempFilePath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/tandra-test-out-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  return path;
}

// A file that is empty or cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ProcessResult RunProcessWithClosedOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  close(out_pipe[0]);  // nobody will read what the child prints
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // An ignored SIGPIPE would survive exec and turn the child's write into an EPIPE error; with
    // the default, the write ends it with signal 13.
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {null_in, out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    ExecChild(argv, env);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  char buf[65536];
  ssize_t r;
  while ((r = read(err_pipe[0], buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR)) {
    if (r > 0) result.err.append(buf, static_cast<size_t>(r));
  }
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Collect(status, result);
  return result;
}

ProcessResult RunProcessOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   TerminalSides sides, unsigned short columns) {
  int master = -1, slave = -1;
  struct winsize size {};
  size.ws_col = columns;
  size.ws_row = 24;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
  struct termios modes {};
  tcgetattr(slave, &modes);
  // With OPOST set, "a\n" would come back from the master as "a\r\n".
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(slave, TCSANOW, &modes);
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only a session leader without a controlling terminal can take one, so setsid comes before
    // TIOCSCTTY.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(sides.out ? slave : out_pipe[1], 1);
    dup2(sides.err ? slave : err_pipe[1], 2);
    for (int fd : {null_in, master, slave, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    ExecChild(argv, env);
  }
  // The master reports the end only after the last copy of the slave is closed, this one included.
  close(slave);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  // With both streams on the terminal their bytes arrive mixed in `out`, and `err` stays empty.
  std::string& on_terminal = sides.out ? result.out : result.err;
  std::string pipe_out, pipe_err;
  struct Source {
    int fd;
    std::string* sink;
  };
  std::vector<Source> open_sources = {{master, &on_terminal}, {out_pipe[0], &pipe_out}, {err_pipe[0], &pipe_err}};
  while (!open_sources.empty()) {
    std::vector<struct pollfd> fds;
    for (const Source& source : open_sources) fds.push_back({source.fd, POLLIN, 0});
    if (poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Goes backwards so that an erase moves no entry still to be visited: if sources 0 and 2 end
    // in one round, 2 goes first and index 0 still matches in both vectors.
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        open_sources[i].sink->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // A terminal whose last user has gone answers EIO.
        close(fds[i].fd);
        open_sources.erase(open_sources.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  if (!sides.out) result.out = pipe_out;
  if (!sides.err) result.err = pipe_err;
  int status = 0;
  waitpid(pid, &status, 0);
  Collect(status, result);
  return result;
}

HeldProcess::HeldProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& hold_at, bool out_to_pipe)
    : out_path_(TempFilePath()), err_path_(TempFilePath()) {
  int reached[2], release[2], out_pipe[2] = {-1, -1};
  // Close-on-exec keeps the parent's ends out of every executed program. A copy of release[1] left
  // in the child would keep that pipe open after Release().
  if (pipe2(reached, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (out_to_pipe && pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> full_env = env;
  if (!hold_at.empty()) {
    full_env.push_back("TANDRA_TEST_PAUSE_AT=" + hold_at);
    // Descriptor numbers are the same in the child after fork, so they can be passed as text, such
    // as "7,8".
    full_env.push_back("TANDRA_TEST_PAUSE_FDS=" + std::to_string(reached[1]) + "," + std::to_string(release[0]));
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child's two ends stay open across exec.
    fcntl(reached[1], F_SETFD, 0);
    fcntl(release[0], F_SETFD, 0);
    const int null_in = open("/dev/null", O_RDONLY);
    const int out = out_to_pipe ? out_pipe[1] : open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    // dup2 clears close-on-exec on the copy, so streams 0 to 2 survive exec though their originals
    // may not.
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(err, 2);
    ExecChild(argv, full_env);
  }
  // Once the parent has dropped this end, the child's death alone closes the pipe and wakes
  // WaitUntilHeld.
  close(reached[1]);
  close(release[0]);
  reached_ = reached[0];
  release_ = release[1];
  if (out_to_pipe) {
    close(out_pipe[1]);
    out_pipe_ = out_pipe[0];
    fcntl(out_pipe_, F_SETFL, O_NONBLOCK);
  }
}

// Gives everything since the start, not just what is new: each call appends to out_read_, and
// Wait() goes on from there. The pipe is non-blocking, so the loop stops with EAGAIN when it is
// empty.
std::string HeldProcess::OutputSoFar() {
  char buf[65536];
  ssize_t r;
  while ((r = read(out_pipe_, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR)) {
    if (r > 0) out_read_.append(buf, static_cast<size_t>(r));
  }
  return out_read_;
}

// After Wait() the pid may belong to another process, so reaped_ guards the kill. The output files
// are removed in either case.
HeldProcess::~HeldProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reached_ >= 0) close(reached_);
  if (release_ >= 0) close(release_);
  if (out_pipe_ >= 0) close(out_pipe_);
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

// Blocks until a byte or end of file arrives; end of file means the child closed its end without
// reaching the point.
bool HeldProcess::WaitUntilHeld() {
  char byte = 0;
  ssize_t n;
  while ((n = read(reached_, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// Can be called again: the descriptor is forgotten after the close, so Wait() and the destructor
// do not close it twice.
void HeldProcess::Release() {
  if (release_ >= 0) close(release_);
  release_ = -1;
}

void HeldProcess::Signal(int signo) { kill(pid_, signo); }

ProcessResult HeldProcess::Wait() {
  // Must come first, as a child still held would never end and the waits below would not return.
  Release();
  ProcessResult result;
  if (out_pipe_ >= 0) {
    // Read to the end while the child writes, so that it never blocks.
    fcntl(out_pipe_, F_SETFL, 0);
    char buf[65536];
    ssize_t r;
    while ((r = read(out_pipe_, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR)) {
      if (r > 0) out_read_.append(buf, static_cast<size_t>(r));
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
  Collect(status, result);
  // out_read_ also holds what earlier OutputSoFar() calls took from the pipe.
  result.out = out_pipe_ >= 0 ? out_read_ : Slurp(out_path_);
  result.err = Slurp(err_path_);
  return result;
}

}  // namespace tandra::test
