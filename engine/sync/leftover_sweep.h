// Removes the temporary files that a killed copy left behind: in a folder the
// Sync is about to write to or delete in, every regular file or link whose
// name is exactly of our pattern (IsLeftoverTemporaryName) is unlinked. Links
// are removed, never followed; folders are never touched. Each folder is
// swept once per run.
//
// Several threads may sweep through one object, each with its own view of
// the root. A thread that comes to a folder another one is sweeping waits
// until that sweep is over, so no copy writes its temporary file into a
// folder while it is being swept.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/fs/rooted_folders.h"

namespace tandra {

class LeftoverSweep {
 public:
  // Sweeps the folder `relative` ("" for the root; a trailing separator is
  // ignored) of `root`, unless this object swept it before. A folder that
  // cannot be opened or read is passed over: the sweep never fails.
  void Sweep(RootedFolders& root, std::string_view relative);

 private:
  void SweepNow(RootedFolders& root, std::string_view relative);

  std::mutex mutex_;
  std::condition_variable done_;
  std::unordered_map<std::string, bool> swept_;  // folder key -> its sweep is over
};

}  // namespace tandra
