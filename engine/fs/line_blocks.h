// Many short texts (list lines) kept back to back in blocks of 1 MiB that
// never split a text and never move once made, so that each costs its bytes
// and no more, and a growing set is never copied nor held twice. A text
// longer than a block has a block of its own. A text is found by the place
// Append gave it: its block in the high bits, its start in the low ones; it
// ends where the text appended after it begins, or where its block ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandra {

class LineBlocks {
 public:
  // Appends `text`, and `and_then` right after it as part of it (a line's
  // LF, say); returns its place. Throws std::length_error once the places
  // (4096 blocks, 4 GiB) are used up.
  uint32_t Append(std::string_view text, std::string_view and_then = {});
  // The text at `begin`, up to `next`, the place of the text appended right
  // after it (none for the last one).
  std::string_view At(uint32_t begin, std::optional<uint32_t> next) const;
  // The blocks, in order: every text back to back.
  const std::vector<std::string>& blocks() const { return blocks_; }
  // Lets go of every text, and of the room they took.
  void clear() { std::vector<std::string>().swap(blocks_); }

 private:
  static constexpr int kBlockBits = 20;
  static constexpr uint32_t kBlockSize = uint32_t{1} << kBlockBits;
  std::vector<std::string> blocks_;
};

}  // namespace tandra
