#include "engine/fs/file_ops.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandra {

FsStatus ForceDirectories(RootedFolders& root, std::string_view relative, FolderMaker* maker) {
  return root.MakeFolders(relative, maker);
}

FsStatus FileSetAttr(RootedFolders& root, std::string_view relative) {
  FsResult<RootedFolders::Parent> parent = root.ParentOf(relative);
  if (!parent) return parent.error();
  const char* name = parent->name.c_str();
  // The look and the change are made on one object, held by a descriptor
  // that opened nothing but the entry itself: an entry swapped for a link in
  // between is never followed, and no device or FIFO is ever opened.
  const int fd = openat(parent->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FsError{errno, root.Full(relative)};
  struct stat st {};
  FsStatus result = Ok();
  if (fstat(fd, &st) != 0) {
    result = FsError{errno, root.Full(relative)};
  } else if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    // A link is left alone: its target may lie anywhere.
    const mode_t mode = (st.st_mode & 07777) | S_IWUSR;
    root.calls().BeforeChange(parent->fd, name);
    int rc = root.calls().ChangeMode(fd, mode);
    if (rc != 0 && errno == EOPNOTSUPP && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      // No /proc: open the file or folder for reading (never a device or a
      // FIFO) and change it only when it is still the object looked at.
      const int real = openat(parent->fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      struct stat again {};
      rc = -1;
      if (real < 0) {
        errno = errno == ELOOP ? ESTALE : errno;
      } else if (fstat(real, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
        errno = ESTALE;
      } else {
        rc = root.calls().ChangeMode(real, mode);
      }
      const int err = errno;
      if (real >= 0) close(real);
      errno = err;
    }
    if (rc != 0) result = FsError{errno, root.Full(relative)};
  }
  close(fd);
  return result;
}

FsStatus RemoveDir(RootedFolders& root, std::string_view relative) {
  FsResult<RootedFolders::Parent> parent = root.ParentOf(relative);
  if (!parent) return parent.error();
  if (unlinkat(parent->fd, parent->name.c_str(), AT_REMOVEDIR) != 0) return FsError{errno, root.Full(relative)};
  return Ok();
}

FsStatus DeleteFile(RootedFolders& root, std::string_view relative) {
  FsResult<RootedFolders::Parent> parent = root.ParentOf(relative);
  if (!parent) return parent.error();
  struct stat st {};
  if (fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FsError{errno, root.Full(relative)};
  }
  if (S_ISDIR(st.st_mode)) return FsError{EISDIR, root.Full(relative)};
  if (!S_ISLNK(st.st_mode) && IsReadOnlyMode(st.st_mode)) return FsError{EACCES, root.Full(relative), "只读文件"};
  if (unlinkat(parent->fd, parent->name.c_str(), 0) != 0) return FsError{errno, root.Full(relative)};
  return Ok();
}

}  // namespace tandra
