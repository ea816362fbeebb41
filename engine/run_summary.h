// What a run returns to its host: how it ended, why it was refused (a kind
// and the folders it is about), its roots and its counts per list. Hosts
// turn it into boxes, log lines, JSON events and exit statuses; none of them
// needs to read a message text to learn an outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/local_time.h"
#include "engine/run_feedback.h"
#include "engine/sync_setting.h"

namespace tandra {

enum class RunOutcome {
  Completed,  // the run went through to its end
  Stopped,    // a stop request ended it early; the clean-up ran
  Refused,    // it never started: see the refusal; nothing changed
  Failed,     // it could not start or go on for a reason of the file system
};

enum class RefusalKind {
  NoSource,           // the source field is empty
  NoTarget,           // the target field is empty
  SourceUnreadable,   // the source folder does not exist or cannot be listed
  TargetInvalid,      // the target path cannot be a folder
  RootsNested,        // source and target are one folder, or one holds the other
  NoCheck,            // a Sync without the roots of a Check
  NoDeploy,           // deploy mode without a usable deploy folder
  DeployNested,       // the deploy folder is, holds or lies in the source
  NoVersionsFolder,   // the folder of versions given cannot be made a folder
  VersionsNested,     // the folder of versions is, holds or lies in the source
  VersionsInTarget,   // the folder of versions is a folder written to, or lies in one
  NotDatedFolder,     // a restore of a name that no dated folder can bear
  NoSuchDatedFolder,  // a restore of a dated folder that is not there
  PathOutsideTarget,  // a restore of a path that leads outside the target
  TooManyDeletions,   // a Sync that would delete more than MaxDelete allows, or every file of the target
};

// The deletions a Sync was refused for.
struct DeletionCount {
  int64_t files = 0;          // files the delete list names
  int64_t target_files = -1;  // files the Check saw in the target; -1 unknown
  DeleteLimit limit;          // not set: the guard against deleting every file
};

struct Refusal {
  RefusalKind kind = RefusalKind::NoSource;
  // The folders or paths it is about, as the user gave them or as resolved:
  // none for an empty field; the two that clash for a nesting.
  std::vector<std::string> paths;
  // TooManyDeletions: the counts.
  std::optional<DeletionCount> deletions = std::nullopt;
};

// The message of a refusal, as the window's box shows it (without the
// box's padding). The restore's refusals, which only the command line makes,
// have English texts.
std::string_view RefusalText(RefusalKind kind);

// The entries of one list in a run.
struct ListCounts {
  int64_t listed = 0;  // a Check: entries listed; a Sync: lines when its phase began
  int64_t done = 0;    // a Sync: entries done (in a dry run: that would be attempted)
  int64_t failed = 0;  // a Sync: entries that failed and went back into the list
  // Bytes of the files among them, as the Check recorded them: a Check's
  // listed; a Sync's planned (of the lines when its phase began) and done.
  // A line without a record (added by hand) counts no bytes.
  uint64_t bytes = 0;
  uint64_t bytes_done = 0;
};

struct RunSummary {
  RunOutcome outcome = RunOutcome::Refused;
  std::optional<Refusal> refusal;  // with Refused
  // The roots the run worked on (resolved, ending in the separator) and its
  // start: a Check's are what a host remembers for the next Sync. A Sync in
  // deploy mode fills deploy_root; `destination_root` is the folder written
  // to (the target, or the deploy folder).
  std::string source_root;
  std::string target_root;
  std::string deploy_root;
  std::string destination_root;
  LocalTime started;
  ListCounts lists[3];
  // The moves: a Check's found, a Sync's done and failed (a file's failed
  // move is copied and deleted instead, a folder's stays to be done).
  ListCounts moves;
  // A Check: folders of either tree that could not be read wholly.
  int64_t unreadable = 0;
  // A Check: files and folders of either tree that no list line can name
  // (a CR or LF in the name), so that the lists say nothing about them.
  int64_t unlistable = 0;
  // A Check: the files (and links) of the target that it walked under the
  // filters; -1 where not known.
  int64_t target_files = -1;
  // From the start of the run to its end, in milliseconds.
  int64_t elapsed_ms = 0;
  // A Sync: failures beyond the entries' own (a bound on the versions that
  // could not be applied, a flush that failed at the end).
  int64_t other_failures = 0;
  // A Sync that kept versions: the dated folder they went into (empty when
  // nothing was kept).
  std::string versions_folder;

  ListCounts& Of(ResultList list) { return lists[static_cast<int>(list)]; }
  const ListCounts& Of(ResultList list) const { return lists[static_cast<int>(list)]; }
  int64_t done() const { return lists[0].done + lists[1].done + lists[2].done; }
  uint64_t bytes() const { return lists[0].bytes + lists[1].bytes + lists[2].bytes; }
  uint64_t bytes_done() const { return lists[0].bytes_done + lists[1].bytes_done + lists[2].bytes_done; }
  int64_t failed() const { return lists[0].failed + lists[1].failed + lists[2].failed + other_failures; }

  static RunSummary Refused(RefusalKind kind, std::vector<std::string> paths = {}) {
    RunSummary summary;
    summary.refusal = Refusal{kind, std::move(paths)};
    return summary;
  }
};

std::string_view OutcomeName(RunOutcome outcome);  // "completed", "stopped", "refused", "failed"

}  // namespace tandra
