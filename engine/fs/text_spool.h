// A text that only grows, line by line, such as the log of one run: held in
// memory while it is small, and in an unnamed file beside the place it is
// written to once it grows large, so that a run of a million entries does
// not keep its whole log in memory until the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/fs/fs_result.h"

namespace tandra {

class TextSpool {
 public:
  // Beyond `memory_bound` bytes held, the text goes on into an unnamed file
  // (O_TMPFILE, mode 0600) in the folder SpillInto names, or, where none is
  // named or that folder takes none, in the system's folder for temporary
  // files. Where neither takes one, the text stays in memory: it is never
  // lost for want of a file.
  explicit TextSpool(size_t memory_bound = size_t{4} << 20);
  ~TextSpool();
  TextSpool(const TextSpool&) = delete;
  TextSpool& operator=(const TextSpool&) = delete;

  // The folder for the unnamed file (used from the next spill on).
  void SpillInto(std::string folder) { folder_ = std::move(folder); }

  // Adds `line` and a line feed. A failed write to the unnamed file keeps
  // what it held and goes on in memory.
  void AppendLine(std::string_view line);

  // Writes the whole text, in the order it came, to the open file `fd` at
  // its offset. Fails with the errno of the failing read or write; `path`
  // names `fd` in the error.
  FsStatus WriteTo(int fd, const std::string& path) const;

  // The whole text (for tests and small texts).
  FsResult<std::string> Text() const;

  uint64_t size() const { return spilled_ + held_.size(); }
  bool empty() const { return size() == 0; }
  // Bytes that went into the unnamed file so far.
  uint64_t spilled() const { return spilled_; }

 private:
  void Spill();

  size_t memory_bound_;
  std::string folder_;
  std::string held_;      // the text after the spilled part
  int fd_ = -1;           // the unnamed file, once there is one
  uint64_t spilled_ = 0;  // bytes in it
  bool no_file_ = false;  // none could be made: memory from now on
};

}  // namespace tandra
