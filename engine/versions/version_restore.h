// Bringing back the files of one dated folder of versions into the tree they
// were taken from, each through a temporary file and a rename as the Sync
// copies. A file of the tree that is newer than its version is never replaced
// unless forced; every file that is replaced is kept as a version in turn.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/fs/durable_writes.h"
#include "engine/fs/fs_result.h"
#include "engine/run_feedback.h"
#include "engine/versions/versions.h"

namespace tandra {

struct RestoreRequest {
  std::string dated_root;  // the dated folder, ending in the separator
  std::string tree_root;   // the tree to restore into, ending in the separator
  // Relative paths of files or folders of the dated folder to restore (a
  // folder: everything below it); empty: the whole dated folder.
  std::vector<std::string> only;
  // Also replace files of the tree that are newer than their version.
  bool force = false;
};

struct RestoreOutcome {
  enum class Kind {
    Restored,   // the version is in the tree now
    Unchanged,  // the tree holds a file of the same size and time already
    KeptNewer,  // the tree's file is newer and stays (no force)
    Failed,
  };
  std::string relative;
  Kind kind = Kind::Restored;
  std::optional<FsError> failure;
};

struct RestoreReport {
  std::vector<RestoreOutcome> outcomes;  // in the order of the relative paths
  bool stopped = false;                  // a stop ended it; the rest was not reached
  // Relative paths of `only` that name nothing in the dated folder.
  std::vector<std::string> not_found;
  // What the tree's file system did not keep of the files restored.
  MetadataLosses losses;
};

// Restores what `request` names. `keep_replaced` (may be null) keeps every
// file that is replaced; `durable` (may be null) makes each copy durable (the
// caller finishes it). Polls feedback.PumpAndCheckStop() once per file;
// `told` (may be empty) is given each outcome as soon as it is known, so that
// a host can show a long restore as it goes. Fails only when the dated folder
// cannot be read.
FsResult<RestoreReport> RestoreVersions(const RestoreRequest& request, VersionStore* keep_replaced,
                                        DurableWrites* durable, RunFeedback& feedback,
                                        const std::function<void(const RestoreOutcome&)>& told = {});

}  // namespace tandra
