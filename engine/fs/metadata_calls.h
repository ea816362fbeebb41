// The calls that change an entry's metadata (mode, owner, times, extended
// attributes). Each acts on
// an object already opened, or, for a link, looked up without following it;
// never on a path that is resolved again, so that an entry swapped for a link
// between the look and the change cannot redirect the change outside a root.
//
// A RootedFolders makes its changes through one of these. Tests put their own
// in its place: a file system that refuses or ignores a change, or one that
// swaps an entry at the very moment of the change.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace tandra {

class MetadataCalls {
 public:
  virtual ~MetadataCalls() = default;

  // Called when the entry `name` of the folder `dir_fd` has been opened or
  // looked up for a change and the change is about to be made.
  virtual void BeforeChange(int dir_fd, const char* name);

  // Each returns 0, or -1 with errno set, as the system calls do.
  // fchmod; a descriptor opened with O_PATH is changed through
  // /proc/self/fd, which names the very object the descriptor holds.
  virtual int ChangeMode(int fd, mode_t mode);
  // fchown; -1 leaves the owner or the group as it is.
  virtual int ChangeOwner(int fd, uid_t uid, gid_t gid);
  // futimens with {access, modification}.
  virtual int SetTimes(int fd, const struct timespec times[2]);
  // The owner and the times of a link itself (AT_SYMLINK_NOFOLLOW).
  virtual int ChangeLinkOwner(int dir_fd, const char* name, uid_t uid, gid_t gid);
  virtual int SetLinkTimes(int dir_fd, const char* name, const struct timespec times[2]);
  // fsetxattr (creating or replacing) and fremovexattr.
  virtual int SetAttribute(int fd, const char* name, const void* value, size_t size);
  virtual int RemoveAttribute(int fd, const char* name);
};

// True for the answers of a file system that cannot store a piece of metadata
// (FAT refuses chmod and chown with EPERM; some shares answer ENOTSUP or
// ENOSYS). Any other failure is a real one.
bool CannotStore(int error);

}  // namespace tandra
