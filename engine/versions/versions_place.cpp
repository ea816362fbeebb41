/*
 * Picks the folder of versions for a tree: a BackupDir that is blank after trimming means the
 * tree's own, while any other is resolved first and a failure there is handed to the caller.
 */
#include "engine/versions/versions_place.h"

#include "engine/fs/root_paths.h"
#include "engine/fs/text.h"

namespace tandra {

VersionsPlace TreeVersionsPlace(const std::string& root) {
  return VersionsPlace{IncludeTrailingPathDelimiter(root) + std::string(kVersionsFolderName) + "/", true};
}

FsResult<VersionsPlace> VersionsPlaceOf(const SyncSetting& setting, const std::string& root) {
  const std::string given = Trim(setting.BackupDir);
  if (given.empty()) return TreeVersionsPlace(root);
  FsResult<std::string> resolved = ResolveFolder(given);
  if (!resolved) return resolved.error();
  return VersionsPlace{std::move(resolved.value()), false};
}

bool KeptApartFromTree(const VersionsPlace& place, const std::string& root) {
  // False only for folders known to share a file system; an unknown answer counts as apart.
  return !place.inside_tree && !KnownOnOneFileSystem(place.folder, root);
}

}  // namespace tandra
