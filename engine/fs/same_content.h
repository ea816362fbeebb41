// Whether a file already holds exactly the bytes that would be written to
// it, told piece by piece without holding the file or the bytes whole: a
// file that would be rewritten with what it holds is left as it is, and
// costs neither a new copy nor its flush.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tandra {

class SameContent {
 public:
  // Opens `name` in `dir_fd` (never through a link) when a regular file of
  // `size` bytes stands there; anything else (no such file, another kind,
  // another size, a failure to look or to open) already differs. Nothing
  // but a regular file is ever opened.
  SameContent(int dir_fd, const std::string& name, uint64_t size);
  ~SameContent();
  SameContent(const SameContent&) = delete;
  SameContent& operator=(const SameContent&) = delete;

  // The next bytes of what would be written. Once a byte differs, or a read
  // fails or comes short, the rest is not read: the file differs.
  void Feed(std::string_view bytes);
  // Whether every byte of the file was fed, each the same, and the file
  // ends there (one that grew meanwhile differs).
  bool Same();

 private:
  bool Refill();

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t compared_ = 0;
  bool same_ = true;
  std::string buffer_;
  size_t at_ = 0;  // the next byte of buffer_ to compare
};

}  // namespace tandra
