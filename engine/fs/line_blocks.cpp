/*
 * Packs block number and offset into one 32-bit place on append, and splits it again on lookup to
 * cut out a view.
 */
#include "engine/fs/line_blocks.h"

#include <algorithm>
#include <stdexcept>

namespace tandra {

uint32_t LineBlocks::Append(std::string_view text, std::string_view and_then) {
  const size_t size = text.size() + and_then.size();
  // Every text starts inside its block, an empty one too.
  if (blocks_.empty() || blocks_.back().size() + size >= kBlockSize) {
    if (blocks_.size() > UINT32_MAX >> kBlockBits) throw std::length_error("more lines than one list can hold");
    // Reserved in full, so later appends never reallocate the block and views from At hold until
    // clear().
    blocks_.emplace_back().reserve(std::max<size_t>(size, kBlockSize));
  }
  std::string& block = blocks_.back();
  // With 5 bytes in the third block: 2 << 20 | 5 = 2097157.
  const uint32_t place = static_cast<uint32_t>(blocks_.size() - 1) << kBlockBits | static_cast<uint32_t>(block.size());
  block.append(text).append(and_then);
  return place;
}

std::string_view LineBlocks::At(uint32_t begin, std::optional<uint32_t> next) const {
  const std::string& block = blocks_[begin >> kBlockBits];
  const uint32_t start = begin & (kBlockSize - 1);
  size_t end = block.size();
  // A `next` in another block means this text is the last in its own.
  if (next && *next >> kBlockBits == begin >> kBlockBits) end = *next & (kBlockSize - 1);
  return std::string_view(block).substr(start, end - start);
}

}  // namespace tandra
