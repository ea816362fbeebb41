// How a file lies on disk, for tests of copies: its data ranges and holes,
// the bytes allocated to it, and whether its extents are shared with another
// file (a clone).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tandra::test {

struct DataPiece {
  off_t offset;
  std::string bytes;
};

// Writes a file of `size` bytes that holds only `pieces` (the rest holes).
// Throws std::runtime_error on failure.
void WriteSparseFile(const std::string& path, off_t size, const std::vector<DataPiece>& pieces);

// The data ranges [start, end) as SEEK_DATA and SEEK_HOLE report them.
std::vector<std::pair<off_t, off_t>> DataRanges(const std::string& path);

// st_blocks in bytes.
uint64_t AllocatedBytes(const std::string& path);

// True when FIEMAP marks at least one of the file's extents as shared (a
// clone or a snapshot holds it too); false also where FIEMAP is unknown.
bool HasSharedExtents(const std::string& path);

// The whole file compared with `size` bytes of zeros except for `pieces`.
bool HoldsExactly(const std::string& path, off_t size, const std::vector<DataPiece>& pieces);

}  // namespace tandra::test
