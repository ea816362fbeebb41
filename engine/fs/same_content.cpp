/*
 * Tells whether bytes handed over in pieces equal an existing file, by reading that file in step
 * through a small buffer. The constructor keeps a descriptor only for a regular file of the
 * expected size; without one the answer is no. Feed must get the bytes in order from the start,
 * and Same is asked after the last piece. Once a difference is found, same_ stays false.
 */
#include "engine/fs/same_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tandra {

namespace {
constexpr size_t kChunk = size_t{64} << 10;
}

SameContent::SameContent(int dir_fd, const std::string& name, uint64_t size) : size_(size) {
  // A look first, so that no device or FIFO is ever opened; then the file
  // opened must be the one looked at.
  struct stat seen {};
  if (fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
      static_cast<uint64_t>(seen.st_size) != size) {
    return;
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO took the name after the look.
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size) {
    close(fd);
    return;
  }
  fd_ = fd;
}

bool SameContent::Same() {
  // Too few bytes fed also means no. For a size of 0 no Feed is needed.
  if (fd_ < 0 || !same_ || compared_ != size_) return false;
  // Nothing after the last byte compared.
  char past = 0;
  ssize_t n;
  do {
    n = pread(fd_, &past, 1, static_cast<off_t>(size_));
  } while (n < 0 && errno == EINTR);
  // One byte read means the file has grown, and a read error counts as different too.
  if (n != 0) same_ = false;
  return same_;
}

SameContent::~SameContent() {
  if (fd_ >= 0) close(fd_);
}

bool SameContent::Refill() {
  const uint64_t left = size_ - compared_;
  // A file of 102400 bytes is read as 65536 and then 36864. Feed calls this only with bytes left
  // to compare, so the buffer is never empty afterwards.
  buffer_.resize(static_cast<size_t>(std::min<uint64_t>(left, kChunk)));
  size_t got = 0;
  while (got < buffer_.size()) {
    const ssize_t n = read(fd_, buffer_.data() + got, buffer_.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a failure, or a file cut shorter meanwhile
    got += static_cast<size_t>(n);
  }
  at_ = 0;
  return true;
}

void SameContent::Feed(std::string_view bytes) {
  while (same_ && fd_ >= 0 && !bytes.empty()) {
    if (compared_ + bytes.size() > size_) {
      same_ = false;
      return;
    }
    // Also true at the first piece, when position and buffer size are both 0.
    if (at_ == buffer_.size() && !Refill()) {
      same_ = false;
      return;
    }
    // A piece may span several buffers, or a buffer several pieces; each round compares what both
    // have.
    const size_t n = std::min(bytes.size(), buffer_.size() - at_);
    if (std::memcmp(bytes.data(), buffer_.data() + at_, n) != 0) {
      same_ = false;
      return;
    }
    at_ += n;
    compared_ += n;
    bytes.remove_prefix(n);
  }
}

}  // namespace tandra
