/*
 * Builds sparse files from byte pieces and measures how a file sits on disk, so a copy can be
 * checked for both content and shape. Fd closes its descriptor at scope end, and Fail turns errno
 * into an exception. Content is compared by HoldsExactly, layout is read through seeks, block
 * counts and FIEMAP.
 */
#include "file_shape.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tandra::test {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

class Fd {
 public:
  Fd(const std::string& path, int flags, mode_t mode = 0644) : fd_(open(path.c_str(), flags | O_CLOEXEC, mode)) {
    if (fd_ < 0) Fail("open", path);
  }
  ~Fd() { close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void WriteSparseFile(const std::string& path, off_t size, const std::vector<DataPiece>& pieces) {
  const Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC);
  // Setting the length first leaves one big hole; only the writes below put data in it. A piece
  // reaching past size would lengthen the file.
  if (ftruncate(fd.get(), size) != 0) Fail("ftruncate", path);
  for (const DataPiece& p : pieces) {
    if (pwrite(fd.get(), p.bytes.data(), p.bytes.size(), p.offset) != static_cast<ssize_t>(p.bytes.size())) {
      Fail("pwrite", path);
    }
  }
  if (fsync(fd.get()) != 0) Fail("fsync", path);
}

std::vector<std::pair<off_t, off_t>> DataRanges(const std::string& path) {
  const Fd fd(path, O_RDONLY);
  std::vector<std::pair<off_t, off_t>> out;
  off_t pos = 0;
  while (true) {
    const off_t data = lseek(fd.get(), pos, SEEK_DATA);
    // ENXIO here is the normal end: no data lies at or after pos, so an all-hole file gives an
    // empty list.
    if (data < 0) break;
    // The end of the file counts as a hole, so data running up to it gives a range that stops at
    // the size.
    const off_t hole = lseek(fd.get(), data, SEEK_HOLE);
    if (hole < 0) Fail("SEEK_HOLE", path);
    out.emplace_back(data, hole);
    pos = hole;
  }
  return out;
}

uint64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) Fail("lstat", path);
  // st_blocks counts 512-byte units whatever the file system's block size: 8 means 4096 bytes.
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

bool HasSharedExtents(const std::string& path) {
  const Fd fd(path, O_RDONLY);
  fsync(fd.get());
  constexpr unsigned kExtents = 64;
  const size_t bytes = sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent);
  std::unique_ptr<char[]> buffer(new char[bytes]());
  auto* map = reinterpret_cast<struct fiemap*>(buffer.get());
  map->fm_start = 0;
  map->fm_length = ~0ULL;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  if (ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0) return false;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0) return true;
  }
  return false;
}

bool HoldsExactly(const std::string& path, off_t size, const std::vector<DataPiece>& pieces) {
  const Fd fd(path, O_RDONLY);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || st.st_size != size) return false;
  std::string expected_block;
  std::string block(1 << 20, '\0');
  for (off_t pos = 0; pos < size; pos += static_cast<off_t>(block.size())) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - pos, static_cast<off_t>(block.size())));
    expected_block.assign(want, '\0');
    for (const DataPiece& p : pieces) {
      // Cuts the piece to this block. Ten bytes at offset 1048570 put 6 at the end of the first 1
      // MiB block, and the next block (pos 1048576) takes the other 4, starting at byte 6 of the
      // piece.
      const off_t from = std::max(p.offset, pos);
      const off_t to = std::min<off_t>(p.offset + static_cast<off_t>(p.bytes.size()), pos + static_cast<off_t>(want));
      if (from < to) {
        expected_block.replace(static_cast<size_t>(from - pos), static_cast<size_t>(to - from),
                               p.bytes.substr(static_cast<size_t>(from - p.offset), static_cast<size_t>(to - from)));
      }
    }
    if (pread(fd.get(), block.data(), want, pos) != static_cast<ssize_t>(want)) return false;
    if (std::memcmp(block.data(), expected_block.data(), want) != 0) return false;
  }
  return true;
}

}  // namespace tandra::test
