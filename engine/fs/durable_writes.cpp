#include "engine/fs/durable_writes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tandra {

namespace {

// Changed folders held open at most: more are flushed early, so that a run
// over a million folders never holds a million descriptors; fewer where the
// process may open few files (an eighth of what it may open).
constexpr size_t kMaxWaiting = 64;
constexpr size_t kFewestWaiting = 2;

size_t MostWaiting() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxWaiting;
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 8), kFewestWaiting, kMaxWaiting);
}

// Before Linux 5.8 syncfs did not tell of failed writes.
bool SyncfsTellsWriteErrors() {
  static const bool tells = [] {
    struct utsname name {};
    if (uname(&name) != 0) return false;
    int major = 0;
    int minor = 0;
    if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return tells;
}

// The file systems whose syncfs writes every file's data and commits their
// metadata with a flush of the device's cache, as an fsync of each would.
// Elsewhere (FAT, FUSE, shares) it may not reach the disk: each file is
// flushed on its own there.
bool SyncfsFlushesAll(decltype(statfs::f_type) type) {
  constexpr decltype(statfs::f_type) kExt4 = 0xEF53;  // ext2, ext3 and ext4 share it
  constexpr decltype(statfs::f_type) kXfs = 0x58465342;
  constexpr decltype(statfs::f_type) kBtrfs = 0x9123683E;
  return type == kExt4 || type == kXfs || type == kBtrfs;
}

}  // namespace

int FlushCalls::FlushFile(int fd) { return fsync(fd); }

int FlushCalls::FlushFolder(int fd) { return fsync(fd); }

int FlushCalls::SyncFileSystem(int fd) { return syncfs(fd); }

int FlushCalls::FlushFilesTogether(const int* fds, size_t count) {
  if (count == 0) return 0;
  if (!SyncfsTellsWriteErrors()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  struct statfs fs {};
  if (fstatfs(fds[0], &fs) != 0) return -1;
  if (!SyncfsFlushesAll(fs.f_type)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  struct stat first {};
  if (fstat(fds[0], &first) != 0) return -1;
  for (size_t i = 1; i < count; ++i) {
    struct stat st {};
    if (fstat(fds[i], &st) != 0) return -1;
    if (st.st_dev != first.st_dev) {
      errno = EXDEV;
      return -1;
    }
  }
  return syncfs(fds[0]);
}

DurableWrites::DurableWrites(FlushCalls* calls)
    : calls_(calls != nullptr ? calls : &system_calls_), most_waiting_(MostWaiting()) {}

DurableWrites::~DurableWrites() {
  for (const Waiting& w : waiting_) close(w.fd);
  for (const FileSystem& f : file_systems_) close(f.fd);
}

FsStatus DurableWrites::FlushFile(int fd, const std::string& path) {
  while (calls_->FlushFile(fd) != 0) {
    if (errno != EINTR) return FsError{errno, path};
  }
  return Ok();
}

void FlushCalls::StartFlush(int fd) { sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

uint64_t FlushCalls::UnwrittenBytes() { return 0; }

uint64_t SystemFlushCalls::UnwrittenBytes() {
  const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[8192];
  size_t got = 0;
  while (got < sizeof text - 1) {
    const ssize_t n = read(fd, text + got, sizeof text - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text[got] = '\0';
  uint64_t total = 0;
  for (const char* key : {"\nDirty:", "\nWriteback:"}) {
    const char* at = std::strstr(text, key);
    unsigned long long kib = 0;
    if (at != nullptr && std::sscanf(at + std::strlen(key), "%llu", &kib) == 1) total += kib * 1024;
  }
  return total;
}

bool DurableWrites::FlushTogether(const std::vector<int>& fds, uint64_t bytes) {
  if (calls_->UnwrittenBytes() <= bytes + kOthersUnwritten) {
    int rc = 0;
    while ((rc = calls_->FlushFilesTogether(fds.data(), fds.size())) != 0 && errno == EINTR) {
    }
    if (rc == 0) return true;
  }
  // Each is flushed on its own next: their data is on its way meanwhile.
  for (const int fd : fds) calls_->StartFlush(fd);
  return false;
}

void DurableWrites::FolderChanged(int dir_fd, std::string_view path) { Remember(dir_fd, path, false); }

void DurableWrites::ParentChanged(int fd, std::string_view path) {
  const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string_view parent_path = path;
  while (!parent_path.empty() && parent_path.back() == '/') parent_path.remove_suffix(1);
  const size_t slash = parent_path.rfind('/');
  parent_path = parent_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
  if (parent < 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) failed_ = FsError{errno, std::string(parent_path)};
    return;
  }
  Remember(parent, parent_path, true);
}

void DurableWrites::Remember(int dir_fd, std::string_view path, bool take) {
  struct stat st {};
  const int rc = fstat(dir_fd, &st);
  const int err = errno;
  std::optional<Waiting> evicted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rc != 0) {
      if (!failed_) failed_ = FsError{err, std::string(path)};
      if (take) close(dir_fd);
      return;
    }
    for (const Waiting& w : waiting_) {
      if (w.device == st.st_dev && w.inode == st.st_ino) {
        if (take) close(dir_fd);
        return;
      }
    }
    const int held = take ? dir_fd : fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
      if (!failed_) failed_ = FsError{errno, std::string(path)};
      return;
    }
    bool known = false;
    for (const FileSystem& f : file_systems_) known = known || f.device == st.st_dev;
    if (!known) {
      const int fs_fd = fcntl(held, F_DUPFD_CLOEXEC, 0);
      if (fs_fd >= 0) {
        file_systems_.push_back(FileSystem{st.st_dev, fs_fd, std::string(path)});
      } else if (!failed_) {
        failed_ = FsError{errno, std::string(path)};
      }
    }
    waiting_.push_back(Waiting{st.st_dev, st.st_ino, held, std::string(path)});
    if (waiting_.size() > most_waiting_) {
      evicted = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
    }
  }
  if (evicted) Flush(*evicted);
}

void DurableWrites::Flush(Waiting& folder) {
  int rc = 0;
  while ((rc = calls_->FlushFolder(folder.fd)) != 0 && errno == EINTR) {
  }
  const int err = errno;
  close(folder.fd);
  folder.fd = -1;
  // A folder removed after it changed (a folder of the delete list, emptied
  // first): some file systems (FUSE ones such as exFAT's) no longer know it.
  // Nothing of it is left to keep; its removal is its parent's change.
  if (rc != 0 && err == ENOENT) return;
  if (rc != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) failed_ = FsError{err, folder.path};
    failed_folders_.push_back(folder.path);
  }
}

FsStatus DurableWrites::FlushFolder(int dir_fd, std::string_view path) {
  while (calls_->FlushFolder(dir_fd) != 0) {
    if (errno != EINTR) return FsError{errno, std::string(path)};
  }
  return Ok();
}

FsStatus DurableWrites::Finish(std::vector<std::string>* failed_folders) {
  std::vector<Waiting> waiting;
  std::vector<FileSystem> file_systems;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting.swap(waiting_);
    file_systems.swap(file_systems_);
  }
  for (Waiting& w : waiting) Flush(w);
  for (const FileSystem& f : file_systems) {
    int rc = 0;
    while ((rc = calls_->SyncFileSystem(f.fd)) != 0 && errno == EINTR) {
    }
    const int err = errno;
    close(f.fd);
    if (rc != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failed_) failed_ = FsError{err, f.path};
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_folders != nullptr) {
    for (std::string& path : failed_folders_) {
      if (path.empty() || path.back() != '/') path.push_back('/');
      failed_folders->push_back(std::move(path));
    }
  }
  failed_folders_.clear();
  std::optional<FsError> failed;
  failed.swap(failed_);
  if (failed) return *failed;
  return Ok();
}

bool DependsOnFailedFlush(std::string_view path, const std::vector<std::string>& failed_folders) {
  for (const std::string& folder : failed_folders) {
    if (path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0) return true;
    // The folder's own entry, named without its separator.
    if (path.size() + 1 == folder.size() && folder.compare(0, path.size(), path) == 0) return true;
  }
  return false;
}

}  // namespace tandra
