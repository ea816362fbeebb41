#include "engine/fs/commit_order.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

namespace tandra {

namespace {

constexpr decltype(statfs::f_type) kExt4 = 0xEF53;  // ext2, ext3 and ext4 share it
constexpr decltype(statfs::f_type) kXfs = 0x58465342;

// The name ext4 knows the block device of `fd`'s file system by (sda1,
// dm-0, loop3): the last name of its place in /sys. Empty where unknown.
std::string BlockDeviceName(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  const std::string_view place(target, static_cast<size_t>(n));
  const size_t slash = place.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? place : place.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "";
  return std::string(name);
}

// A small text file of /proc, whole; empty where it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  while (text.size() < (size_t{64} << 10)) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

bool Ext4OptionsCommitInOrder(std::string_view options) {
  size_t pos = 0;
  while (pos < options.size()) {
    size_t end = options.find_first_of(",\n", pos);
    if (end == std::string_view::npos) end = options.size();
    const std::string_view option = options.substr(pos, end - pos);
    if (option == "data=ordered" || option == "data=journal") return true;
    pos = end + 1;
  }
  return false;
}

bool CommitsChangesInOrder(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  if (fs.f_type == kXfs) return true;  // its log takes every change in order
  if (fs.f_type != kExt4) return false;
  // The type number does not tell whether there is a journal: ext4 tells
  // its mode of the journal among its options, and none without one.
  const std::string device = BlockDeviceName(fd);
  if (device.empty()) return false;
  return Ext4OptionsCommitInOrder(ReadSmallFile("/proc/fs/ext4/" + device + "/options"));
}

}  // namespace tandra
