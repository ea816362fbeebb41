#include "engine/fs/text_spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "engine/fs/file_system.h"

namespace tandra {

namespace {

int UnnamedFileIn(const std::string& folder) {
  if (folder.empty()) return -1;
  return open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
}

}  // namespace

TextSpool::TextSpool(size_t memory_bound) : memory_bound_(memory_bound) {}

TextSpool::~TextSpool() {
  if (fd_ >= 0) close(fd_);
}

void TextSpool::AppendLine(std::string_view line) {
  // Spilled before it would outgrow its bound, the held text keeps the one
  // buffer of that size it took at the start (pages are only used as they
  // are written), instead of doubling past the bound.
  const size_t adding = line.size() + 1;
  if (!no_file_ && !held_.empty() && held_.size() + adding > memory_bound_) Spill();
  if (!no_file_ && held_.capacity() < memory_bound_) held_.reserve(memory_bound_);
  held_.append(line).push_back('\n');
}

void TextSpool::Spill() {
  if (fd_ < 0) {
    fd_ = UnnamedFileIn(folder_);
    if (fd_ < 0) {
      const char* tmp = std::getenv("TMPDIR");
      fd_ = UnnamedFileIn(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    }
    if (fd_ < 0) {
      no_file_ = true;
      return;
    }
  }
  size_t done = 0;
  while (done < held_.size()) {
    const ssize_t n = pwrite(fd_, held_.data() + done, held_.size() - done, static_cast<off_t>(spilled_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk, say: what went out stays there, the rest in memory.
      no_file_ = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  spilled_ += done;
  held_.erase(0, done);
}

FsStatus TextSpool::WriteTo(int fd, const std::string& path) const {
  if (spilled_ > 0) {
    loff_t from = 0;
    bool in_kernel = true;
    std::string buffer;
    while (static_cast<uint64_t>(from) < spilled_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(spilled_ - static_cast<uint64_t>(from), 1 << 30));
      if (in_kernel) {
        const ssize_t n = copy_file_range(fd_, &from, fd, nullptr, want, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return FsError{EIO, path};  // the unnamed file was cut
        // EBADF: `fd` was opened for appending, which the kernel's copy
        // between files does not take; the bytes go through memory then.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM &&
            errno != EBADF) {
          return FsError{errno, path};
        }
        in_kernel = false;
      }
      if (buffer.empty()) buffer.resize(size_t{1} << 16);
      const ssize_t n = pread(fd_, buffer.data(), std::min(want, buffer.size()), from);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FsError{errno, path};
      if (n == 0) return FsError{EIO, path};  // the unnamed file was cut
      if (FsStatus w = WriteText(fd, std::string_view(buffer.data(), static_cast<size_t>(n)), path); !w) return w;
      from += n;
    }
  }
  return WriteText(fd, held_, path);
}

FsResult<std::string> TextSpool::Text() const {
  std::string out;
  out.resize(static_cast<size_t>(spilled_));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FsError{errno, "(log)"};
    if (n == 0) return FsError{EIO, "(log)"};
    done += static_cast<size_t>(n);
  }
  out += held_;
  return out;
}

}  // namespace tandra
