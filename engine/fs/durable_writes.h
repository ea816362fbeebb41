// A durable Sync: when it reports success, everything it did is on the disk,
// also after a power cut or a stick pulled right after the run. Each file's
// data is flushed before the file is renamed into place (a renamed file can
// otherwise come back empty), each folder that the run changed (an entry
// renamed into it, removed from it, made in it) is flushed afterwards, and the
// run ends with a syncfs of every file system it wrote to.
//
// The flushes go through FlushCalls, which tests replace to record them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/fs_result.h"

namespace tandra {

class FlushCalls {
 public:
  virtual ~FlushCalls() = default;
  // Each returns 0, or -1 with errno set, as the system calls do.
  virtual int FlushFile(int fd);       // fsync of a written file
  virtual int FlushFolder(int fd);     // fsync of a folder
  virtual int SyncFileSystem(int fd);  // syncfs of the file system that holds `fd`
  // Flushes the `count` written files `fds` at once: one syncfs of their
  // file system, where it makes each file's data and metadata durable and
  // tells of any write to it that failed since `fds[0]` was opened (ext4,
  // xfs, btrfs from Linux 5.8 on). Every file must lie on that file system
  // and have been opened after `fds[0]`. 0 when all of them are on the
  // disk; -1 with errno when not (EOPNOTSUPP: not possible there).
  virtual int FlushFilesTogether(const int* fds, size_t count);
  // Starts writing the data of the written file `fd` to its disk without
  // waiting (a hint: FlushFile still makes it durable).
  virtual void StartFlush(int fd);
  // The bytes the system holds written but not yet on a disk, or 0 when
  // unknown. Here always 0; the system's calls (a DurableWrites made without
  // calls of its own) read the kernel's count.
  virtual uint64_t UnwrittenBytes();
};

// The flushes of the system, with its count of unwritten bytes.
class SystemFlushCalls final : public FlushCalls {
 public:
  // Dirty and Writeback of /proc/meminfo; 0 when it cannot be read.
  uint64_t UnwrittenBytes() override;
};

// Safe to share between the threads of a run: every member may be called from
// any of them at once, but Finish only once they are done.
class DurableWrites {
 public:
  // `calls` (not owned; null: the system's) makes the flushes.
  explicit DurableWrites(FlushCalls* calls = nullptr);
  // Closes what it still holds, without flushing it.
  ~DurableWrites();
  DurableWrites(const DurableWrites&) = delete;
  DurableWrites& operator=(const DurableWrites&) = delete;

  // The written file `fd` (data, size, mode, times), before its rename. Fails
  // with the errno of the flush and `path`: the file must not be renamed.
  FsStatus FlushFile(int fd, const std::string& path);

  // The written files `fds` (as FlushCalls::FlushFilesTogether asks),
  // holding `bytes` in all, before their renames: true when they were
  // flushed at once. Otherwise each is to be flushed with FlushFile, which
  // tells which of them failed. Not tried where the system holds much more
  // unwritten data than theirs (kOthersUnwritten): a flush of the whole
  // file system would wait for other programs' writes too, which a flush of
  // each file does not.
  bool FlushTogether(const std::vector<int>& fds, uint64_t bytes);
  static constexpr uint64_t kOthersUnwritten = uint64_t{64} << 20;

  // The open folder `dir_fd` (named `path` in an error) changed. It is
  // flushed once, by Finish, or earlier while many folders wait, and flushed
  // again if it changes once more after that.
  void FolderChanged(int dir_fd, std::string_view path);
  // The folder that holds the open folder `fd` changed: `fd` was made in it.
  void ParentChanged(int fd, std::string_view path);

  // Flushes the open folder `dir_fd` (named `path` in an error) now: what
  // is to be made or renamed in it next must not reach the disk before the
  // changes it had so far (a folder made in it, a link kept there).
  FsStatus FlushFolder(int dir_fd, std::string_view path);

  // Flushes every changed folder that waits, then each file system written
  // to. Gives the first failure, of these or of a flush made earlier for a
  // changed folder; nothing waits afterwards. With `failed_folders`, each
  // changed folder whose flush failed (since the start or the last Finish)
  // is added to it, by its path ending in the separator: what was made,
  // renamed or removed in it, and anything below it, is not known to be on
  // the disk (see DependsOnFailedFlush).
  FsStatus Finish(std::vector<std::string>* failed_folders = nullptr);

 private:
  struct Waiting {
    dev_t device;
    ino_t inode;
    int fd;
    std::string path;
  };
  struct FileSystem {
    dev_t device;
    int fd;
    std::string path;
  };
  void Remember(int dir_fd, std::string_view path, bool take);
  void Flush(Waiting& folder);

  SystemFlushCalls system_calls_;
  std::vector<std::string> failed_folders_;
  FlushCalls* calls_;
  std::mutex mutex_;
  std::vector<Waiting> waiting_;
  std::vector<FileSystem> file_systems_;
  std::optional<FsError> failed_;
  const size_t most_waiting_;  // changed folders held open at most
};

// True when the entry at `path` (a full path; a folder's ends in the
// separator) is at or below one of the folders `failed_folders` that
// DurableWrites::Finish gave: its name, or the name of a folder on its way,
// may not be on the disk.
bool DependsOnFailedFlush(std::string_view path, const std::vector<std::string>& failed_folders);

}  // namespace tandra
