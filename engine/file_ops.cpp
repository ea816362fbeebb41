/*
 * Changes single entries below a root: makes folders, gives the owner write permission, removes
 * folders and deletes files. Apart from folder creation, each operation gets the parent folder's
 * descriptor from ParentOf and acts on the last name relative to it. Failures carry the errno and
 * the full path.
 */
#include "file_ops.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandra {

FsStatus ForceDirectories(RootedFolders& root, std::string_view relative) { return root.MakeFolders(relative); }

FsStatus FileSetAttr(RootedFolders& root, std::string_view relative) {
  FsResult<RootedFolders::Parent> parent = root.ParentOf(relative);
  if (!parent) return parent.error();
  struct stat st {};
  if (fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FsError{errno, root.Full(relative)};
  }
  // Links are left out because the fchmodat below follows them and would change their target. As
  // an example, mode 0444 becomes 0644, while 0600 already has the owner's write bit and stays
  // untouched.
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return Ok();
  if (fchmodat(parent->fd, parent->name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0) != 0) {
    return FsError{errno, root.Full(relative)};
  }
  return Ok();
}

FsStatus RemoveDir(RootedFolders& root, std::string_view relative) {
  FsResult<RootedFolders::Parent> parent = root.ParentOf(relative);
  if (!parent) return parent.error();
  // The system removes only an empty folder this way, so its contents must go first.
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
  // Unlinking depends on the folder's permissions, not the file's, so the system itself would not
  // refuse a read-only file.
  if (!S_ISLNK(st.st_mode) && IsReadOnlyMode(st.st_mode)) return FsError{EACCES, root.Full(relative), "只读文件"};
  if (unlinkat(parent->fd, parent->name.c_str(), 0) != 0) return FsError{errno, root.Full(relative)};
  return Ok();
}

}  // namespace tandra
