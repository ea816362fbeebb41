// Whether a folder's file system takes names that differ only in letter
// case for one name: FAT and exFAT (also through FUSE), SMB shares, and
// folders with the casefold attribute (ext4, f2fs).
#pragma once

#include <string>

namespace tandra {

// For the folder at `folder` (followed), or for a folder that does not exist
// yet, the nearest existing folder above it. False when none can be opened.
bool FoldsCase(const std::string& folder);

}  // namespace tandra
