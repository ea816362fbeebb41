// Real file systems for tests, each mounted inside a test's own temporary
// folder and taken down again when the object goes away, also when the test
// fails: FAT32 and exFAT from image files through FUSE (fusefat; exfat-fuse
// on a loop device), btrfs, xfs and ext4 from loop images, tmpfs, and an
// sshfs mount of a folder served by an sshd of the test's own that listens on
// 127.0.0.1 only, on a free port, with throwaway host and user keys.
//
// Mounting needs root, /dev/fuse for the FUSE kinds and the Debian packages
// that scripts/install-deps.sh --tests installs; where one is missing,
// Mount() gives no medium and says why, and the test skips with that reason.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tandra::test {

// Ext4WithoutJournal: ext4 made without a journal (^has_journal), as some
// flash cards and virtual disks are.
enum class MediumKind { Fat32, Exfat, Sshfs, Btrfs, Xfs, Ext4, Tmpfs, Ext4WithoutJournal };

const char* NameOf(MediumKind kind);

class Medium {
 public:
  // Mounts a new medium of `kind` at `work`/mnt; its image, keys and logs
  // live in `work` as well (an existing, empty folder of the test's own).
  // Gives null with `why` set when this machine cannot.
  static std::unique_ptr<Medium> Mount(MediumKind kind, const std::string& work, std::string& why);
  ~Medium();
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  MediumKind kind() const { return kind_; }
  // The mount point, without a trailing separator.
  const std::string& path() const { return mount_point_; }
  // For sshfs: the served folder on the local disk, which the mount shows.
  const std::string& served() const { return served_; }

 private:
  Medium(MediumKind kind, std::string work);
  bool Start(std::string& why);
  bool StartSshd(std::string& why);
  void TakeDown();

  MediumKind kind_;
  std::string work_;
  std::string mount_point_;
  std::string served_;
  std::string loop_device_;  // detaches itself when the mount is gone
  bool mounted_ = false;
  pid_t sshd_ = -1;
  int port_ = 0;
};

// Runs a program to its end with standard output and error appended to
// `log` (never to a pipe: a FUSE program stays behind as a daemon). Gives
// the exit status, or -1 when it could not run or did not exit.
int RunTool(const std::vector<std::string>& argv, const std::string& log);

// The full path of a program found in PATH or in /usr/sbin and /sbin, or "".
std::string FindTool(const std::string& name);

}  // namespace tandra::test
