// The folder and file operations of the Sync, each on a path below a root
// (opened without following links). Read-only means: no write bit at all in
// the mode, judged from the bits also when running as root.
#pragma once

#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "engine/fs/fs_result.h"
#include "engine/fs/rooted_folders.h"

namespace tandra {

inline bool IsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// Makes the folder `relative` (a trailing separator is ignored) and every
// missing folder above it, the root included, telling `maker` about each one
// made. Fails as RootedFolders::MakeFolders.
FsStatus ForceDirectories(RootedFolders& root, std::string_view relative, FolderMaker* maker = nullptr);

// Clears the read-only state of an entry: gives the owner write permission,
// other bits unchanged, on the very entry it looked at. A link is left alone
// (its target may lie anywhere). Fails when the entry cannot be reached or
// the change fails.
FsStatus FileSetAttr(RootedFolders& root, std::string_view relative);

// Removes an empty folder. Fails with the errno of rmdir (ENOTEMPTY, ENOTDIR
// for a file or a link, ...).
FsStatus RemoveDir(RootedFolders& root, std::string_view relative);

// Deletes a file or a link (never what a link points to). Fails with EISDIR
// for a folder and EACCES for a read-only file, else with the errno of unlink.
FsStatus DeleteFile(RootedFolders& root, std::string_view relative);

}  // namespace tandra
