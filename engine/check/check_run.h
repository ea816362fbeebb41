// The Check: compares the source tree with the target tree and fills the three
// result lists (folders and files to create, files to overwrite, entries with
// no counterpart in the source). It changes nothing on disk.
#pragma once

#include <string>
#include <variant>

#include "engine/local_time.h"
#include "engine/run_feedback.h"
#include "engine/run_options.h"
#include "engine/run_summary.h"
#include "engine/sync_setting.h"

namespace tandra {

// The roots of a Check whose folders passed validation: absolute and
// normalised (ResolveFolder), ending in the separator, so that a later Sync
// finds the same trees from any working folder.
struct CheckJob {
  std::string source_root;
  std::string target_root;
  // The folders as the user typed them (trimmed, ending in the separator):
  // the path filters see these, so that a fragment is about the folders the
  // user named, not where a link leads or which folder was the working one.
  // Empty: the resolved roots.
  std::string source_typed = {};
  std::string target_typed = {};
};

// Validates the folders of `setting` before anything is read: both fields
// given, the source a folder that can be listed (an unmounted drive would put
// every target entry into the delete list), the target a path that can be a
// folder, and the two apart (a Sync would copy the tree into itself).
std::variant<CheckJob, Refusal> PrepareCheck(const SyncSetting& setting);

// Runs the Check of `job`, reporting through `feedback`; the summary carries
// the roots and start time to remember for the Sync, and the counts of the
// lists. An exception escaping the run passes on after the clean-up has run
// (timing lines, progress hidden).
//
// A target entry is listed for deletion only when its source counterpart is
// established to be absent. Every folder of either tree that could not be
// read wholly (not opened, vanished, a listing that ended in an error, entries
// that could not be examined) gets the run-log line "失败  读取 " + its path
// and is told to options.failures with the system's reason; nothing below it
// is listed. Every file or folder whose name holds a CR or LF, which no list
// line can name, gets the run-log line "失败  名称 " + its path (the CR and LF
// shown as "\r" and "\n") and is told to options.failures (NameNotListed)
// with its real path; it is counted in the summary's `unlistable`, and
// nothing below such a folder is listed. The folders of versions (".tandra-versions" at either root, and
// the setting's BackupDir) are passed over like the program's own files.
RunSummary RunCheck(const SyncSetting& setting, const CheckJob& job, RunFeedback& feedback,
                    const RunOptions& options = {}, const Clock& clock = SystemClock(),
                    const RunSeams& seams = {});

// PrepareCheck, then RunCheck unless it refused.
RunSummary RunCheck(const SyncSetting& setting, RunFeedback& feedback, const RunOptions& options = {},
                    const Clock& clock = SystemClock(), const RunSeams& seams = {});

}  // namespace tandra
