// The Sync: applies the three lists of the last Check to the target (or, in
// deploy mode, writes the new and changed files into the deploy folder), in
// the order create, update, delete. A failed entry never ends the run: it is
// logged and put back into its list exactly as it was read, so that a second
// Sync retries exactly the failures.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "engine/local_time.h"
#include "engine/run_feedback.h"
#include "engine/run_memory.h"
#include "engine/run_options.h"
#include "engine/run_summary.h"
#include "engine/sync_setting.h"
#include "engine/versions/versions_place.h"

namespace tandra {

// What the host asks before a Sync: whether to go on with deletions, with a
// deploy, or with an update.
enum class SyncQuestion { Delete, Deploy, Update };
std::string_view QuestionText(SyncQuestion question);

// A Sync whose folders passed validation, with everything decided before it
// starts.
struct SyncJob {
  std::string source_root;       // of the Check
  std::string target_root;       // of the Check: the delete phase works there
  std::string deploy_root;       // deploy mode: the deploy folder, resolved, ending in the separator
  std::string destination_root;  // the target, or the deploy folder
  bool keep_versions = false;    // Backup
  VersionsPlace versions;        // with keep_versions
  bool durable = false;          // flushes what it writes (DurableFor)
  bool fold_case = false;        // the folder written to takes names that differ in case for one (FoldsCase)
  int64_t target_files = -1;     // the files the Check walked in the target (RunMemory::TargetFiles)
  SyncQuestion question = SyncQuestion::Update;
};

// Validates a Sync of `setting` on the roots a Check left in `roots`, before
// the host asks its question: roots that are not absolute (no Check of this
// program made them) count as no Check; in deploy mode the deploy folder
// must resolve and lie apart from the source; a folder of versions given by
// the user must resolve, lie apart from the source (it would feed the next
// Check) and outside the folders written to (every Check would list it).
// `dry_run`: the run changes nothing, so it keeps no versions and flushes
// nothing.
std::variant<SyncJob, Refusal> PrepareSync(const SyncSetting& setting, const RunMemory& roots, bool dry_run = false);

// Runs the Sync of `job` with `setting`'s switches on the lists that
// `feedback` holds.
//
// With Backup, every file the run replaces or deletes is moved into a dated
// folder of versions instead (versions.h); the run log says where with
// "【旧版本】" + that folder, and setting.KeepVersions bounds the dated
// folders at the end ("----  清理旧版本 " + each one removed). A durable run
// flushes as durable_writes.h says; a flush that fails at the end adds the
// log line "失败  写入磁盘 " + the folder, and counts as a failure.
//
// With options.facts (the records of the Check that wrote the lists), a
// target entry that an update or deletion would overwrite or remove fails
// with ESTALE and "目标文件在检查后已改变" when it is no longer what the Check
// saw, and stays listed; the summary counts the recorded bytes of each list,
// planned and done, and the host is told the progress over all phases
// (ShowOverallProgress).
//
// A Sync whose deletions go over setting.MaxDelete (or, with no limit, that
// would delete every file of the target) does nothing and is refused with
// TooManyDeletions (plan_overview.h).
//
// When a stop ends a phase, its list holds the entries that failed, in their
// order, followed by the entries not reached, in their order; the lists of the
// phases that did not run stay whole. So a second Sync takes up exactly what is
// left. An exception escaping the run passes on after the end of the run has
// run (the folders' final metadata, the bound on the versions, the final
// flush, the clean-up); the phase's list then keeps the entries not reached as
// well.
RunSummary RunSync(const SyncSetting& setting, const SyncJob& job, RunFeedback& feedback,
                   const RunOptions& options = {}, const Clock& clock = SystemClock(), const RunSeams& seams = {});

// PrepareSync, then RunSync unless it refused: for hosts that ask nothing.
RunSummary RunSync(const SyncSetting& setting, const RunMemory& roots, RunFeedback& feedback,
                   const RunOptions& options = {}, const Clock& clock = SystemClock(), const RunSeams& seams = {});

}  // namespace tandra
