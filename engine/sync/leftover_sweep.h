// Removes the temporary files that a killed copy left behind: in a folder the
// Sync is about to write to or delete in, every regular file that is marked
// as one of ours (IsMarkedTemporary: its name exactly of our pattern, its
// mode the mark a copy gives it) is unlinked. A file that only bears such a
// name is the user's and stays, and so do links and folders of any name.
// Each folder is swept once per run.
//
// A folder is known by its identity (device and inode), so every spelling of
// it ("a/b", "./a//b", a name the file system folds to the same folder) is
// one folder, swept once: a second sweep would remove the temporary files
// that copies are writing there. Several threads may sweep through one
// object, each with its own view of the root. A thread that comes to a
// folder another one is sweeping waits until that sweep is over, so no copy
// writes its temporary file into a folder while it is being swept.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/fs/rooted_folders.h"

namespace tandra {

class LeftoverSweep {
 public:
  // Sweeps the folder `relative` ("" for the root; a trailing separator is
  // ignored, and so are empty and "." components) of `root`, unless this
  // object swept it before. A folder that cannot be opened or read is
  // passed over: the sweep never fails.
  void Sweep(RootedFolders& root, std::string_view relative);

  // Takes the folder `relative` of `root`, which this run has just made
  // (`fd` is it, open), as swept: made empty a moment ago, it holds no
  // leftover of an earlier run, and what the copies of this run write there
  // is theirs. Its Sweep then reads nothing, which on a share saves opening
  // and reading the folder on the server.
  void Made(RootedFolders& root, std::string_view relative, int fd);

 private:
  using Identity = std::pair<dev_t, ino_t>;

  // Waits, with `lock` held, until the sweep of `id` is over.
  void WaitFor(std::unique_lock<std::mutex>& lock, const Identity& id);
  void SweepNow(int fd);

  std::mutex mutex_;
  std::condition_variable done_;
  // Folder spellings met (root + canonical relative path) -> the folder.
  std::unordered_map<std::string, Identity> spelled_;
  // Folders -> their sweep is over.
  std::map<Identity, bool> swept_;
};

}  // namespace tandra
