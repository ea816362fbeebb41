/*
 * Wraps the POSIX calls for examining, reading, replacing and appending to files, turning failures
 * into FsError with errno and a path. Both stat functions share FromStat and differ only in
 * whether a link is followed. Both writing functions go through WriteAll and also count a failed
 * close as a failed write.
 */
#include "file_system.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace tandra {

namespace {

FileStat FromStat(const struct stat& st) {
  FileStat out;
  out.kind = EntryKindOfMode(st.st_mode);
  out.mtime_ms = MillisecondsOf(st.st_mtim);
  out.mtime_sec = st.st_mtim.tv_sec;
  out.mtime_ns = st.st_mtim.tv_nsec;
  out.size = static_cast<uint64_t>(st.st_size);
  out.mode = st.st_mode;
  return out;
}

}  // namespace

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

FsResult<FileStat> StatEntry(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return FsError{errno, path};
  return FromStat(st);
}

FsResult<FileStat> StatFollow(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return FsError{errno, path};
  return FromStat(st);
}

namespace {

// write may take only part of the data, so the loop goes on from `done` until all of it is
// written; empty data succeeds without a call.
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

FsResult<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FsError{errno, path};
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's error is kept first.
      const int err = errno;
      close(fd);
      return FsError{err, path};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

FsStatus ReplaceFileContents(const std::string& path, std::string_view data) {
  std::string target = path;
  char resolved[PATH_MAX];
  // Resolving links first makes the rename replace the file a link points to, not the link. If
  // this fails, as for a file that does not exist yet, the path is used as given.
  if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
  const size_t slash = target.rfind('/');
  // "/a" gives the folder "/", "x/a" gives "x", and a bare "a" gives ".".
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  std::string temp = folder + "/." + name + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FsError{errno, path};
  FsStatus written = WriteAll(fd, data, temp);
  struct stat old {};
  // mkostemp creates the file with mode 0600, so the old file's mode is carried over, or 0644 is
  // set when there is none.
  const mode_t mode = stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (written && fchmod(fd, mode) != 0) written = FsError{errno, temp};
  if (close(fd) != 0 && written) written = FsError{errno, temp};
  if (written && rename(temp.c_str(), target.c_str()) != 0) written = FsError{errno, path};
  // After any failure the target still has its old contents, and only the temporary file is
  // removed.
  if (!written) unlink(temp.c_str());
  return written;
}

FsStatus AppendToFile(const std::string& path, std::string_view data) {
  // O_APPEND puts each write at the current end of the file, even if another writer has extended
  // it meanwhile.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return FsError{errno, path};
  FsStatus written = WriteAll(fd, data, path);
  if (close(fd) != 0 && written) written = FsError{errno, path};
  return written;
}

}  // namespace tandra
