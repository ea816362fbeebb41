// The recording file system for tests (tandra-recording-fs, built with the
// tests where libfuse3 is there): a FUSE mount over a backing folder that
// logs every change and flush in the order the kernel handed them over (see
// recording_log.h). Mounted inside a test's own folder and taken down when
// the object goes away, also when the test fails.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tandra::test {

class RecordingFs {
 public:
  struct Options {
    // Injected failures, "OP:PATH:ERRNO[:COUNT]" (PATH relative to the
    // mount, with a leading '/'); see recording_fs_main.cpp.
    std::vector<std::string> fail;
  };

  // Mounts `work`/mnt over `work`/backing (both made), logging to `work`/fs.log.
  // Gives null with `why` set where this machine cannot: not root, no
  // /dev/fuse, or a build without libfuse3.
  static std::unique_ptr<RecordingFs> Mount(const std::string& work, const Options& options, std::string& why);
  ~RecordingFs();
  RecordingFs(const RecordingFs&) = delete;
  RecordingFs& operator=(const RecordingFs&) = delete;

  // The mount point and the backing folder, without a trailing separator.
  const std::string& path() const { return mount_point_; }
  const std::string& backing() const { return backing_; }
  const std::string& log_path() const { return log_; }
  // How far the log has come: a point to read it from later.
  off_t LogSize() const;
  // Takes the mount down and waits for the daemon; true when it went cleanly.
  bool Unmount();

 private:
  RecordingFs() = default;

  std::string mount_point_;
  std::string backing_;
  std::string log_;
  pid_t daemon_ = -1;
};

}  // namespace tandra::test
