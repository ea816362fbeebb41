/*
 * Runs the recording daemon as a child process over a backing folder and takes its mount down
 * again. Mount checks what the machine offers, makes the folders, forks, and then waits on a pipe
 * for the byte the daemon sends once it is mounted; only then does the caller get the object. The
 * object owns the child through daemon_, which is -1 while there is nothing to take down, so
 * Unmount may be called by hand and then again by the destructor.
 */
#include "recording_fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace tandra::test {

namespace {

constexpr const char* kDaemon = TANDRA_RECORDING_FS_PATH;

// The daemon's mount must be up within this time; it is up in milliseconds.
constexpr int kMountWaitMs = 30'000;

}  // namespace

std::unique_ptr<RecordingFs> RecordingFs::Mount(const std::string& work, const Options& options, std::string& why) {
  if (kDaemon[0] == 0) {
    why = "built without libfuse3 (libfuse3-dev and pkg-config): no recording file system";
    return nullptr;
  }
  if (geteuid() != 0) {
    why = "mounting the recording file system needs root";
    return nullptr;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why = std::string("no usable /dev/fuse (") + std::strerror(errno) + ")";
    return nullptr;
  }
  std::unique_ptr<RecordingFs> fs(new RecordingFs());
  fs->mount_point_ = work + "/mnt";
  fs->backing_ = work + "/backing";
  fs->log_ = work + "/fs.log";
  // A folder that is already there is accepted, so a second Mount on the same `work` shows the
  // files the first one left.
  for (const std::string* dir : {&fs->mount_point_, &fs->backing_}) {
    if (mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST) {
      why = "cannot make " + *dir + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<std::string> args = {kDaemon, fs->backing_, fs->mount_point_, "--log", fs->log_, "--ready-fd", "3"};
  for (const std::string& rule : options.fail) {
    args.push_back("--fail");
    args.push_back(rule);
  }
  const std::string daemon_log = work + "/fs-daemon.log";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ready[1], 3);
    const int out = open(daemon_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  // The parent must drop its write end, or a daemon that dies before mounting would cause no
  // hang-up on the pipe.
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    why = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  fs->daemon_ = pid;
  struct pollfd p {ready[0], POLLIN, 0};
  char byte = 0;
  // poll also gives 1 on a hang-up; the read then gets 0 bytes, so an early death is noticed
  // without the full wait.
  const bool up = poll(&p, 1, kMountWaitMs) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!up) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fs->daemon_ = -1;
    why = "tandra-recording-fs did not mount (see " + daemon_log + ")";
    return nullptr;
  }
  return fs;
}

off_t RecordingFs::LogSize() const {
  struct stat st {};
  if (stat(log_.c_str(), &st) != 0) return 0;
  return st.st_size;
}

bool RecordingFs::Unmount() {
  if (daemon_ < 0) return true;
  // This fails while something still uses the mount; the lazy detach then lets the daemon end
  // after the last user.
  bool clean = umount2(mount_point_.c_str(), 0) == 0;
  if (!clean) umount2(mount_point_.c_str(), MNT_DETACH);
  int status = 0;
  waitpid(daemon_, &status, 0);
  daemon_ = -1;
  return clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RecordingFs::~RecordingFs() { Unmount(); }

}  // namespace tandra::test
