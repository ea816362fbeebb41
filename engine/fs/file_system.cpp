#include "engine/fs/file_system.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/fs/temp_name.h"
#include "engine/fs/thread_signals.h"

namespace tandra {

EntryKind EntryKindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Special;
}

int64_t MillisecondsOf(const struct timespec& t) {
  // tv_nsec is always in 0..999'999'999, so this floors also for tv_sec < 0.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

namespace {

FsStatus WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FsError{errno, path};
    }
    if (n == 0) return FsError{EIO, path};
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

namespace {

constexpr const char* kNotRegular = "not a regular file";

// Reads what is left of the open file `fd`, `expected` bytes or so.
FsResult<std::string> ReadRest(int fd, const std::string& path, size_t expected = 0) {
  std::string out;
  out.reserve(expected);
  char buf[65536];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FsError{errno, path};
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Opens for reading without blocking on a FIFO, then insists on a regular
// file; gives its descriptor (the caller closes it) and its size as opened.
struct OpenedRegular {
  int fd;
  size_t size;
};
FsResult<OpenedRegular> OpenRegular(int dir_fd, const char* name, int extra_flags, const std::string& path) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) {
    if (errno == ELOOP && (extra_flags & O_NOFOLLOW) != 0) return FsError{EINVAL, path, kNotRegular};
    return FsError{errno, path};
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return FsError{err, path};
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return FsError{EINVAL, path, kNotRegular};
  }
  return OpenedRegular{fd, static_cast<size_t>(st.st_size)};
}

FsResult<std::string> ReadRegular(int dir_fd, const char* name, int extra_flags, const std::string& path) {
  FsResult<OpenedRegular> opened = OpenRegular(dir_fd, name, extra_flags, path);
  if (!opened) return opened.error();
  // Room for all of it at once; a file that grew meanwhile still reads whole.
  FsResult<std::string> content = ReadRest(opened->fd, path, opened->size + 1);
  close(opened->fd);
  return content;
}

std::string UniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t v = (static_cast<uint64_t>(getpid()) << 40) ^ (static_cast<uint64_t>(ts.tv_nsec) << 8) ^
               (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(digits[v % 36]);
    v /= 36;
  }
  return out;
}

// A new, empty temporary file of our own beside `name`: its fd and name.
FsResult<std::pair<int, std::string>> CreateTemporary(int dir_fd, const std::string& name, const std::string& path,
                                                      mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp(kTempPrefix);
    temp.append(name.substr(0, 200)).push_back('.');
    temp.append(UniqueSuffix()).append(kTempSuffix);
    const int fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair<int, std::string>(fd, std::move(temp));
    if (errno != EEXIST) return FsError{errno, path};
  }
  return FsError{EEXIST, path};
}

FsStatus CopyWhole(int from, int to, const std::string& path) {
  if (lseek(from, 0, SEEK_SET) < 0) return FsError{errno, path};
  bool in_kernel = true;
  char buf[65536];
  while (true) {
    if (in_kernel) {
      const ssize_t n = copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return Ok();
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
        return FsError{errno, path};
      }
      in_kernel = false;
    }
    const ssize_t n = read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FsError{errno, path};
    }
    if (n == 0) return Ok();
    if (FsStatus w = WriteAll(to, std::string_view(buf, static_cast<size_t>(n)), path); !w) return w;
  }
}

// What stands at `name`: nothing (ENOENT), or its lstat.
FsResult<bool> StatAt(int dir_fd, const std::string& name, struct stat& st, const std::string& path) {
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return FsError{errno, path};
}

ContentWriter WriterOf(std::string_view data, const std::string& path) {
  return [data, &path](int fd) { return WriteAll(fd, data, path); };
}

// Writes the temporary file for `name`; `old` is the file it replaces, if any.
// With `open_fd`, the file is neither flushed nor closed: its descriptor goes
// there.
FsResult<std::string> Stage(int dir_fd, const std::string& name, const ContentWriter& write, const std::string& path,
                            int keep_from, const struct stat* old, bool sync, int* open_fd = nullptr) {
  // A file that replaces another is made for its owner alone and given the
  // old file's mode once it is written: a reader who opened it in between
  // would keep reading whatever comes into it, also after a narrower mode.
  // A new file is made with the mode it keeps.
  const bool replaces = old != nullptr && S_ISREG(old->st_mode);
  FsResult<std::pair<int, std::string>> temp = CreateTemporary(dir_fd, name, path, replaces ? 0600 : 0666);
  if (!temp) return temp.error();
  const int fd = temp->first;
  FsStatus written = Ok();
  if (keep_from >= 0) written = CopyWhole(keep_from, fd, path);
  if (written) written = write(fd);
  if (written && replaces) {
    // The owner can be kept only by root; the group wherever the process
    // belongs to it. Neither is an error when it cannot be kept.
    const uid_t owner = geteuid() == 0 ? old->st_uid : static_cast<uid_t>(-1);
    if (fchown(fd, owner, old->st_gid) != 0) { /* kept where the process may */ }
    if (fchmod(fd, old->st_mode & 07777) != 0) written = FsError{errno, path};
  }
  if (written && open_fd != nullptr) {
    *open_fd = fd;
    return std::move(temp->second);
  }
  if (written && sync && fsync(fd) != 0) written = FsError{errno, path};
  if (close(fd) != 0 && written) written = FsError{errno, path};
  if (!written) {
    unlinkat(dir_fd, temp->second.c_str(), 0);
    return written.error();
  }
  return std::move(temp->second);
}

// Rewrites a file's content through the file itself: its inode, and so its
// owner, group and mode, stay.
FsStatus RewriteInPlace(int dir_fd, const std::string& name, std::string_view data, const std::string& path,
                        const struct stat& old) {
  const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FsError{errno, path};
  struct stat st {};
  FsStatus written = Ok();
  if (fstat(fd, &st) != 0) {
    written = FsError{errno, path};
  } else if (!S_ISREG(st.st_mode) || st.st_dev != old.st_dev || st.st_ino != old.st_ino) {
    written = FsError{EINVAL, path, kNotRegular};  // swapped meanwhile
  }
  if (written) written = WriteAll(fd, data, path);
  if (written && ftruncate(fd, static_cast<off_t>(data.size())) != 0) written = FsError{errno, path};
  if (close(fd) != 0 && written) written = FsError{errno, path};
  return written;
}

bool RealUserMayWrite(int dir_fd, const std::string& name, const struct stat& st) {
  // Root may write anything: a file without any write bit is read-only for
  // root as well, as everywhere else in the program.
  if (getuid() == 0) return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  return faccessat(dir_fd, name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder part of `path` opened as given, and the last name.
FsResult<int> OpenFolderOf(const std::string& path, std::string& name) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return FsError{EISDIR, path};
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FsError{errno, path};
  return fd;
}

}  // namespace

FsResult<std::vector<std::string>> NamesInFolder(int dir_fd, const std::string& path) {
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FsError{errno, path};
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    close(fd);
    return FsError{err, path};
  }
  std::vector<std::string> names;
  errno = 0;
  while (const struct dirent* e = readdir(listing)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  closedir(listing);
  if (err != 0) return FsError{err, path};
  return names;
}

FsResult<std::string> ReadWholeFile(const std::string& path) { return ReadRegular(AT_FDCWD, path.c_str(), 0, path); }

FsResult<std::string> ReadFileAt(int dir_fd, const std::string& name, const std::string& path) {
  return ReadRegular(dir_fd, name.c_str(), O_NOFOLLOW, path);
}

FsStatus ReadLinesAt(int dir_fd, const std::string& name, const std::string& path,
                     const std::function<FsStatus(std::string_view line)>& each) {
  FsResult<OpenedRegular> opened = OpenRegular(dir_fd, name.c_str(), O_NOFOLLOW, path);
  if (!opened) return opened.error();
  const int fd = opened->fd;
  // Blocks of up to a mebibyte, no larger than the file (and a byte, to see
  // its end in the same read), never cleared before they are read into.
  constexpr size_t kBlock = size_t{1} << 20;
  const size_t block_size = std::clamp<size_t>(opened->size + 1, 512, kBlock);
  const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(block_size);
  std::string partial;  // the start of a line that the block before did not end
  FsStatus status = Ok();
  const auto line = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return each(text);
  };
  while (status) {
    const ssize_t n = read(fd, block.get(), block_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = FsError{errno, path};
      break;
    }
    if (n == 0) {
      if (!partial.empty()) status = line(partial);
      break;
    }
    const std::string_view got(block.get(), static_cast<size_t>(n));
    size_t pos = 0;
    for (size_t end; status && (end = got.find('\n', pos)) != std::string_view::npos; pos = end + 1) {
      if (partial.empty()) {
        status = line(got.substr(pos, end - pos));
      } else {
        partial.append(got.substr(pos, end - pos));
        status = line(partial);
        partial.clear();
      }
    }
    partial.append(got.substr(pos));
  }
  close(fd);
  return status;
}

FsResult<std::string> StageReplacementAt(int dir_fd, const std::string& name, std::string_view data,
                                         const std::string& path, int keep_from) {
  return StageReplacementAt(dir_fd, name, WriterOf(data, path), path, keep_from);
}

FsResult<std::string> StageReplacementAt(int dir_fd, const std::string& name, const ContentWriter& write,
                                         const std::string& path, int keep_from) {
  struct stat old {};
  FsResult<bool> exists = StatAt(dir_fd, name, old, path);
  if (!exists) return exists.error();
  if (exists.value() && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return FsError{EINVAL, path, kNotRegular};
  return Stage(dir_fd, name, write, path, keep_from, exists.value() ? &old : nullptr, /*sync=*/true);
}

FsResult<std::string> StageUnflushedAt(int dir_fd, const std::string& name, const ContentWriter& write,
                                       const std::string& path, int keep_from, int& fd) {
  struct stat old {};
  FsResult<bool> exists = StatAt(dir_fd, name, old, path);
  if (!exists) return exists.error();
  if (exists.value() && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return FsError{EINVAL, path, kNotRegular};
  return Stage(dir_fd, name, write, path, keep_from, exists.value() ? &old : nullptr, /*sync=*/false, &fd);
}

namespace {

// fsync, again where a signal cut it short (FUSE passes the interruption on).
int FlushRetried(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

FsStatus FlushFilesAtOnce(const std::vector<int>& fds, const std::vector<std::string>& paths) {
  std::vector<int> errors(fds.size(), 0);
  if (fds.size() == 1) {
    if (FlushRetried(fds[0]) != 0) errors[0] = errno;
  } else {
    std::vector<std::thread> flushes;
    flushes.reserve(fds.size() - 1);
    size_t threaded = 1;  // fds[1, threaded) are flushed by threads of their own
    {
      const StopSignalsBlocked blocked;  // for the threads, which inherit the mask
      try {
        for (; threaded < fds.size(); ++threaded) {
          const size_t i = threaded;
          flushes.emplace_back([&fds, &errors, i] {
            if (FlushRetried(fds[i]) != 0) errors[i] = errno;
          });
        }
      } catch (const std::system_error&) {
        // No thread to be had (a limit on processes): the rest are flushed
        // here, after the first.
      }
    }
    // The first on this thread, while the others flush theirs.
    if (FlushRetried(fds[0]) != 0) errors[0] = errno;
    for (size_t i = threaded; i < fds.size(); ++i) {
      if (FlushRetried(fds[i]) != 0) errors[i] = errno;
    }
    for (std::thread& t : flushes) t.join();
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    if (errors[i] != 0) return FsError{errors[i], paths[i]};
  }
  return Ok();
}

FsStatus ReplaceFileAt(int dir_fd, const std::string& name, const ContentWriter& write, const std::string& path) {
  FsResult<std::string> temp = StageReplacementAt(dir_fd, name, write, path);
  if (!temp) return temp.error();
  if (renameat(dir_fd, temp->c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    unlinkat(dir_fd, temp->c_str(), 0);
    return FsError{err, path};
  }
  if (fsync(dir_fd) != 0) { /* the rename stands; a folder that cannot be synced is no failure */ }
  return Ok();
}

FsStatus WriteText(int fd, std::string_view data, const std::string& path) { return WriteAll(fd, data, path); }

FsStatus WriteLines(int fd, const std::vector<std::string>& lines, const std::string& path) {
  constexpr size_t kBlock = size_t{64} << 10;
  std::string block;
  block.reserve(kBlock + 4096);
  for (const std::string& line : lines) {
    block.append(line).push_back('\n');
    if (block.size() >= kBlock) {
      if (FsStatus w = WriteAll(fd, block, path); !w) return w;
      block.clear();
    }
  }
  return WriteAll(fd, block, path);
}

FsStatus ReplaceFileAt(int dir_fd, const std::string& name, std::string_view data, const std::string& path,
                       ReplaceRule rule) {
  struct stat old {};
  FsResult<bool> exists = StatAt(dir_fd, name, old, path);
  if (!exists) return exists.error();
  if (exists.value()) {
    if (S_ISLNK(old.st_mode) && rule == ReplaceRule::AsTheUserMay) return FsError{EACCES, path};
    if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return FsError{EINVAL, path, kNotRegular};
    if (rule == ReplaceRule::AsTheUserMay) {
      if (!RealUserMayWrite(dir_fd, name, old)) return FsError{EACCES, path};
      if (geteuid() != 0 && old.st_uid != geteuid()) return RewriteInPlace(dir_fd, name, data, path, old);
    }
  }
  // The plan's files go to disk before they replace the old ones; settings
  // are written a key at a time, in bursts, and only renamed.
  const bool sync = rule == ReplaceRule::Replace;
  FsResult<std::string> temp = Stage(dir_fd, name, WriterOf(data, path), path, -1, exists.value() ? &old : nullptr, sync);
  if (!temp) {
    const int code = temp.error().code;
    if (rule == ReplaceRule::AsTheUserMay && exists.value() && (code == EACCES || code == EPERM)) {
      return RewriteInPlace(dir_fd, name, data, path, old);  // the folder is closed to new files
    }
    return temp.error();
  }
  if (renameat(dir_fd, temp->c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    unlinkat(dir_fd, temp->c_str(), 0);
    return FsError{err, path};
  }
  if (sync && fsync(dir_fd) != 0) { /* the rename stands; a folder that cannot be synced is no failure */ }
  return Ok();
}

FsStatus ReplaceFileContents(const std::string& path, std::string_view data) {
  std::string name;
  FsResult<int> folder = OpenFolderOf(path, name);
  if (!folder) return folder.error();
  FsStatus replaced = ReplaceFileAt(folder.value(), name, data, path, ReplaceRule::AsTheUserMay);
  close(folder.value());
  return replaced;
}

}  // namespace tandra
