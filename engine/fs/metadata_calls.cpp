#include "engine/fs/metadata_calls.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tandra {

void MetadataCalls::BeforeChange(int, const char*) {}

int MetadataCalls::ChangeMode(int fd, mode_t mode) {
  if (fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  // An O_PATH descriptor (an entry that we may not open for reading): its
  // /proc/self/fd name leads to the object it holds and to nothing else.
  char name[40];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  if (chmod(name, mode) == 0) return 0;
  if (errno == ENOENT) errno = EOPNOTSUPP;  // no /proc mounted
  return -1;
}

int MetadataCalls::ChangeOwner(int fd, uid_t uid, gid_t gid) { return fchown(fd, uid, gid); }

int MetadataCalls::SetTimes(int fd, const struct timespec times[2]) { return futimens(fd, times); }

int MetadataCalls::ChangeLinkOwner(int dir_fd, const char* name, uid_t uid, gid_t gid) {
  return fchownat(dir_fd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

int MetadataCalls::SetLinkTimes(int dir_fd, const char* name, const struct timespec times[2]) {
  return utimensat(dir_fd, name, times, AT_SYMLINK_NOFOLLOW);
}

int MetadataCalls::SetAttribute(int fd, const char* name, const void* value, size_t size) {
  return fsetxattr(fd, name, value, size, 0);
}

int MetadataCalls::RemoveAttribute(int fd, const char* name) { return fremovexattr(fd, name); }

bool CannotStore(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;  // ENOTSUP is EOPNOTSUPP here
}

}  // namespace tandra
