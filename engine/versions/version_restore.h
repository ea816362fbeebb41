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
#include "engine/local_time.h"
#include "engine/run_feedback.h"
#include "engine/run_options.h"
#include "engine/run_summary.h"
#include "engine/sync_setting.h"
#include "engine/versions/versions.h"

namespace tandra {

struct RestoreRequest {
  VersionsPlace versions;  // the folder of versions
  std::string name;        // the dated folder in it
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
  std::string path;  // in the tree: its root + `relative`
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

// Restores what `request` names. The dated folder is read as a tree is: the
// folder of versions opened as OpenVersionsFolder does (a given one may be a
// link, as a root may), and nothing below it through a link, the dated
// folder itself included. `keep_replaced` (may be null) keeps every
// file that is replaced; `durable` (may be null) makes each copy durable (the
// caller finishes it). Polls feedback.PumpAndCheckStop() once per file;
// `told` (may be empty) is given each outcome as soon as it is known, so that
// a host can show a long restore as it goes. Fails only when the dated folder
// cannot be opened or read (ENOENT when it is not there, ELOOP or ENOTDIR for
// a link or a file of its name).
FsResult<RestoreReport> RestoreVersions(const RestoreRequest& request, VersionStore* keep_replaced,
                                        DurableWrites* durable, RunFeedback& feedback,
                                        const std::function<void(const RestoreOutcome&)>& told = {});

// What a restore of a dated folder into the target of a setting did.
struct RestoreSummary {
  RunOutcome outcome = RunOutcome::Refused;
  std::optional<Refusal> refusal;  // with Refused
  // With Refused: the system's reason where the refusal came from one (a
  // folder that cannot be resolved); with Failed: why the dated folder could
  // not be read.
  std::optional<FsError> error;
  std::string target_root;     // resolved, ending in the separator
  std::string versions_root;   // the folder of versions, ending in the separator
  int64_t restored = 0;        // restored, or found unchanged
  int64_t not_restored = 0;    // kept as newer, failed, not found, or a failed flush
  std::vector<std::string> not_found;  // paths asked for that the dated folder does not hold
  std::string kept;            // the dated folder the replaced files went into (empty: none)
  MetadataLosses losses;       // what the target's file system did not keep
  std::optional<FsError> flush_failure;  // a durable restore whose final flush failed
};

// Restores the dated folder `name` of the folder of versions of `setting`'s
// target (VersionsPlaceOf), or only the files and folders `only` of it, into
// the target: every file replaced is kept in a dated folder of its own (of
// the same folder of versions), a newer file stays unless `force`, and the
// setting's Durable decides the flushes (DurableFor). `told` is given each
// outcome as it is known. Refuses an empty or unresolvable target or folder
// of versions, a name no dated folder bears, a path of `only` outside the
// target and a dated folder that is not there.
RestoreSummary RunRestore(const SyncSetting& setting, const std::string& name, const std::vector<std::string>& only,
                          bool force, RunFeedback& feedback,
                          const std::function<void(const RestoreOutcome&)>& told = {},
                          const Clock& clock = SystemClock(), const RunSeams& seams = {});

}  // namespace tandra
