// Where the versions of a Sync go: the one rule that the Sync, the Check
// (which passes over them), the restore and the listing share.
#pragma once

#include <string>
#include <string_view>

#include "engine/fs/fs_result.h"
#include "engine/sync_setting.h"

namespace tandra {

inline constexpr std::string_view kVersionsFolderName = ".tandra-versions";

struct VersionsPlace {
  std::string folder;        // full path, ending in the separator
  bool inside_tree = false;  // the tree's own folder: opened below its root, never through a link
};

// The folder of versions at the root of the tree `root` (ending in the
// separator): root + ".tandra-versions/".
VersionsPlace TreeVersionsPlace(const std::string& root);

// The folder of versions for a Sync that writes to `root` (resolved, ending
// in the separator) under `setting`: its BackupDir, trimmed and resolved as a
// root is (absolute, normalised), or, when that is blank, the tree's own.
// Fails with the error of resolving a BackupDir given.
FsResult<VersionsPlace> VersionsPlaceOf(const SyncSetting& setting, const std::string& root);

// Whether what is kept in `place` for the tree at `root` may lie on another
// file system than the tree (a folder given apart from it, not known to share
// its file system): there a version is a copy, the only one once the entry
// leaves the tree, and is flushed before it does, in a plain run too.
bool KeptApartFromTree(const VersionsPlace& place, const std::string& root);

}  // namespace tandra
