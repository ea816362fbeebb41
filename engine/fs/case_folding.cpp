/*
 * Answers from the disk format first, then from an open descriptor of the folder or its nearest
 * existing ancestor: the file system's type, and last the casefold flag.
 */
#include "engine/fs/case_folding.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "engine/fs/time_resolution.h"

namespace tandra {

namespace {

constexpr long kCifsMagic = 0xFF534D42;
constexpr long kSmb2Magic = 0xFE534D42;
constexpr long kSmbMagic = 0x517B;
// FS_CASEFOLD_FL, which older kernel headers lack.
constexpr int kCasefoldFlag = 0x40000000;

}  // namespace

bool FoldsCase(const std::string& folder) {
  if (DiskFormatOfFolder(folder) != DiskFormat::Other) return true;
  std::string path = folder;
  int fd = -1;
  while (true) {
    fd = open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != ENOENT || path.empty() || path == "/") return false;
    while (!path.empty() && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    // A missing "/mnt/a/b" is retried as "/mnt/a/", then "/mnt/"; an error other than ENOENT ends
    // the climb.
    path.resize(slash + 1);
  }
  bool folds = false;
  struct statfs fs {};
  if (fstatfs(fd, &fs) == 0) {
    const long type = static_cast<long>(fs.f_type);
    folds = type == kCifsMagic || type == kSmb2Magic || type == kSmbMagic;
  }
  int flags = 0;
  // The flag belongs to a folder, not to its whole file system. A failed query counts as not
  // folding.
  if (!folds && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) folds = (flags & kCasefoldFlag) != 0;
  close(fd);
  return folds;
}

}  // namespace tandra
