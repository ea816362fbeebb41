#include "file_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "file_ops.h"
#include "temp_name.h"

namespace tandra {

namespace {

constexpr size_t kNameMax = 255;

int RenameNoReplace(int dir_fd, const char* from, const char* to) {
  if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system cannot rename without replacing: link() never replaces.
  if (linkat(dir_fd, from, dir_fd, to, 0) != 0) return -1;
  unlinkat(dir_fd, from, 0);
  return 0;
}

std::string UniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  static const uint64_t pid = static_cast<uint64_t>(getpid());
  uint64_t v = (pid << 40) ^ (static_cast<uint64_t>(ts.tv_nsec) << 8) ^
               counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(digits[v % 36]);
    v /= 36;
  }
  return out;
}

// Tells the bytes copied so far, then asks for a stop: before every block of
// a large copy.
bool BytesThenStop(RunFeedback& feedback, uint64_t copied, uint64_t size) {
  feedback.ShowCopiedBytes(copied, size);
  return feedback.PumpAndCheckStop();
}

// Copies what is left of `in` (`size` bytes in all) to `out`. With `poll`,
// asks for a stop before every block. copy_file_range moves the bytes where
// the file systems allow it; otherwise read and write with one buffer.
FsStatus CopyBytes(int in, int out, uint64_t size, bool poll, RunFeedback& feedback, const std::string& source_path,
                   const std::string& dest_path) {
  bool in_kernel = true;
  std::unique_ptr<char[]> buffer;
  uint64_t copied = 0;
  while (true) {
    if (poll && BytesThenStop(feedback, copied, size)) {
      return FsError{ECANCELED, dest_path, std::string(kCopyInterrupted)};
    }
    const size_t chunk = poll ? kBlockSize : size_t{1} << 30;
    if (in_kernel) {
      const ssize_t n = copy_file_range(in, nullptr, out, nullptr, chunk, 0);
      if (n > 0) {
        copied += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return Ok();
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
        // ENOSPC, EIO, ...: say which side failed.
        const int err = errno;
        return FsError{err, err == ENOSPC || err == EDQUOT || err == EFBIG ? dest_path : source_path};
      }
      in_kernel = false;
      buffer = std::make_unique<char[]>(kBlockSize);
      if (poll) continue;  // this block is still to be copied
    }
    ssize_t n = read(in, buffer.get(), kBlockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FsError{errno, source_path};
    }
    if (n == 0) return Ok();
    ssize_t done = 0;
    while (done < n) {
      const ssize_t m = write(out, buffer.get() + done, static_cast<size_t>(n - done));
      if (m < 0) {
        if (errno == EINTR) continue;
        return FsError{errno, dest_path};
      }
      if (m == 0) return FsError{EIO, dest_path, "写入不完整"};
      done += m;
    }
    copied += static_cast<uint64_t>(n);
  }
}

class TempFile {
 public:
  TempFile(int dir_fd, std::string_view name) : dir_fd_(dir_fd), name_(name) {}
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (created_) unlinkat(dir_fd_, temp_.c_str(), 0);
  }

  // Creates the file (or, with `link_target`, a link) under a fresh name.
  FsStatus Create(const std::string& dest_path, const std::string* link_target, mode_t mode = 0600) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp_ = TemporaryNameFor(name_, UniqueSuffix());
      if (link_target != nullptr) {
        if (symlinkat(link_target->c_str(), dir_fd_, temp_.c_str()) == 0) {
          created_ = true;
          return Ok();
        }
      } else {
        fd_ = openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) {
          created_ = true;
          return Ok();
        }
      }
      if (errno != EEXIST) return FsError{errno, dest_path};
    }
    return FsError{EEXIST, dest_path};
  }

  int fd() const { return fd_; }
  const std::string& temp_name() const { return temp_; }

  FsStatus Close(const std::string& dest_path) {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return FsError{errno, dest_path};
    return Ok();
  }

  FsStatus RenameOver(const std::string& dest_path, bool no_replace) {
    const int rc = no_replace ? RenameNoReplace(dir_fd_, temp_.c_str(), name_.c_str())
                              : renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str());
    if (rc != 0) return FsError{errno, dest_path};
    created_ = false;
    return Ok();
  }

 private:
  int dir_fd_;
  std::string name_;
  std::string temp_;
  int fd_ = -1;
  bool created_ = false;
};

mode_t ProcessUmask() {
  static const mode_t mask = [] {
    const mode_t m = umask(022);
    umask(m);
    return m;
  }();
  return mask;
}

// The source is a link: the destination becomes a link with the same target
// text and the link's own times.
FsStatus CopyLink(const RootedFolders::Parent& source, int dest_dir, const std::string& dest_name, bool NewOnly,
                  const std::string& source_path, const std::string& dest_path) {
  struct stat st {};
  if (fstatat(source.fd, source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FsError{errno, source_path};
  if (!S_ISLNK(st.st_mode)) return FsError{ELOOP, source_path};
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
  const ssize_t n = readlinkat(source.fd, source.name.c_str(), target.data(), target.size());
  if (n < 0) return FsError{errno, source_path};
  if (static_cast<size_t>(n) >= target.size()) return FsError{ENAMETOOLONG, source_path};
  target.resize(static_cast<size_t>(n));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  TempFile temp(dest_dir, dest_name);
  if (FsStatus made = temp.Create(dest_path, &target); !made) return made;
  if (utimensat(dest_dir, temp.temp_name().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return FsError{errno, dest_path};
  }
  return temp.RenameOver(dest_path, NewOnly);
}

}  // namespace

std::string TemporaryNameFor(std::string_view name, std::string_view unique) {
  const size_t fixed = kTempPrefix.size() + 1 + unique.size() + kTempSuffix.size();
  size_t keep = name.size();
  if (fixed + keep > kNameMax) {
    keep = kNameMax - fixed;
    // Never cut inside a UTF-8 sequence: step back over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out(kTempPrefix);
  out.append(name.substr(0, keep)).push_back('.');
  out.append(unique).append(kTempSuffix);
  return out;
}

namespace {

// Refuses a destination that the copy must not replace: anything under
// NewOnly, a folder, or a read-only file.
FsStatus CheckDestination(int dest_dir, const std::string& dest_name, bool NewOnly, const std::string& dest_path) {
  struct stat existing {};
  if (fstatat(dest_dir, dest_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return FsError{errno, dest_path};
  }
  if (NewOnly) return FsError{EEXIST, dest_path};
  if (S_ISDIR(existing.st_mode)) return FsError{EISDIR, dest_path};
  if (S_ISREG(existing.st_mode) && IsReadOnlyMode(existing.st_mode)) return FsError{EACCES, dest_path, "只读文件"};
  return Ok();
}

}  // namespace

FsStatus CopyOneFile(RootedFolders& source, RootedFolders& destination, std::string_view relative, bool NewOnly,
                     RunFeedback& feedback) {
  const std::string source_path = source.Full(relative);
  const std::string dest_path = destination.Full(relative);

  FsResult<RootedFolders::Parent> dest_parent = destination.ParentOf(relative);
  if (!dest_parent) return dest_parent.error();
  const int dest_dir = dest_parent->fd;
  const std::string dest_name = dest_parent->name;
  FsResult<RootedFolders::Parent> source_parent = source.ParentOf(relative);
  if (!source_parent) return source_parent.error();

  const int in = openat(source_parent->fd, source_parent->name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0 && errno == ELOOP) {
    if (FsStatus ok = CheckDestination(dest_dir, dest_name, NewOnly, dest_path); !ok) return ok;
    return CopyLink(source_parent.value(), dest_dir, dest_name, NewOnly, source_path, dest_path);
  }
  if (in < 0) return FsError{errno, source_path};
  struct stat opened {};
  if (fstat(in, &opened) != 0) {
    const int err = errno;
    close(in);
    return FsError{err, source_path};
  }
  if (!S_ISREG(opened.st_mode)) {
    close(in);
    if (S_ISDIR(opened.st_mode)) return FsError{EISDIR, source_path};
    return FsError{EINVAL, source_path, "不是普通文件"};
  }
  const bool block_copy = static_cast<uint64_t>(opened.st_size) > kBlockCopyThreshold;
  // Under NewOnly the final rename never replaces anything, so a small file
  // needs no look beforehand; a large one is not copied for nothing.
  if (!NewOnly || block_copy) {
    if (FsStatus ok = CheckDestination(dest_dir, dest_name, NewOnly, dest_path); !ok) {
      close(in);
      return ok;
    }
  }
  const struct timespec opened_times[2] = {opened.st_atim, opened.st_mtim};

  FsStatus result = Ok();
  {
    TempFile temp(dest_dir, dest_name);
    const mode_t mode = opened.st_mode & 07777;
    result = temp.Create(dest_path, nullptr, mode & 0777);
    if (result) {
      result = CopyBytes(in, temp.fd(), static_cast<uint64_t>(opened.st_size), block_copy, feedback, source_path,
                         dest_path);
    }
    // The mode given at creation lost what the umask takes away, and never
    // holds the set-id and sticky bits.
    if (result && ((mode & 07000) != 0 || (mode & ~ProcessUmask()) != mode) && fchmod(temp.fd(), mode) != 0) {
      result = FsError{errno, dest_path};
    }
    if (result && futimens(temp.fd(), opened_times) != 0) result = FsError{errno, dest_path};
    if (result) result = temp.Close(dest_path);
    if (result) result = temp.RenameOver(dest_path, NewOnly);
  }
  close(in);
  return result;
}

}  // namespace tandra
