// Removes the temporary files that a killed copy left behind: in a folder the
// Sync is about to write to or delete in, every regular file or link whose
// name is exactly of our pattern (IsLeftoverTemporaryName) is unlinked. Links
// are removed, never followed; folders are never touched. Each folder is
// swept once per run.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "rooted_folders.h"

namespace tandra {

class LeftoverSweep {
 public:
  // Sweeps the folder `relative` ("" for the root; a trailing separator is
  // ignored) of `root`, unless this object swept it before. A folder that
  // cannot be opened or read is passed over: the sweep never fails.
  void Sweep(RootedFolders& root, std::string_view relative);

 private:
  std::unordered_set<std::string> swept_;
};

}  // namespace tandra
