// The Sync: applies the three lists of the last Check to the target (or, in
// deploy mode, writes the new and changed files into the deploy folder), in
// the order create, update, delete. A failed entry never ends the run: it is
// logged and put back into its list exactly as it was read, so that a second
// Sync retries exactly the failures.
#pragma once

#include <string_view>

#include "engine/check/check_run.h"
#include "engine/failure_sink.h"
#include "engine/fs/fs_result.h"
#include "engine/local_time.h"
#include "engine/run_feedback.h"
#include "engine/run_memory.h"
#include "engine/sync_setting.h"

namespace tandra {

struct SyncSummary {
  RunOutcome outcome = RunOutcome::Refused;  // Refused also for a No at the question
  int done = 0;                              // over all phases that ran
  int failed = 0;
};

// The validation message of a deploy folder that is the source folder, or
// lies inside it, or holds it.
inline constexpr std::string_view kDeployNested = "发布目录与源文件夹不能相同或互相包含!";
// The validation messages of a folder of versions that is the source folder
// or lies inside it or holds it, and of one that is a folder the Sync writes
// to or lies inside it.
inline constexpr std::string_view kBackupNested = "版本目录与源文件夹不能相同或互相包含!";
inline constexpr std::string_view kBackupInTarget = "版本目录不能是目标文件夹或在其中!";
// The reason of an entry that would write or remove one of the program's own
// files (RunExtras::own_paths).
inline constexpr std::string_view kOwnPath = "本程序自己的文件";

// Runs a Sync with `setting` on the lists that `feedback` holds and the roots
// in `memory`; roots that are not absolute (no Check of this program made
// them) count as no Check. In deploy mode the deploy folder, absolute and
// normalised (ResolveFolder), is written back into `setting.deploy` and
// `memory.DeployRoot`.
//
// With setting.Backup, every file the run replaces or deletes is moved into a
// dated folder of versions instead (versions.h); the run log says where with
// "【旧版本】" + that folder, and setting.KeepVersions bounds the dated
// folders at the end ("----  清理旧版本 " + each one removed). In deploy mode
// the files replaced in the deploy folder are kept, in its own
// ".tandra-versions" (or the folder given). A durable run (setting.Durable,
// on by default where the folder written to is FAT or exFAT) flushes as
// durable_writes.h says; a flush that fails at the end adds the log line
// "失败  写入磁盘 " + the folder, and counts as a failure.
//
// When a stop ends a phase, its list holds the entries that failed, in their
// order, followed by the entries not reached, in their order; the lists of the
// phases that did not run stay whole. So a second Sync takes up exactly what is
// left. An exception escaping the run passes on after the clean-up has run;
// the phase's list then keeps the entries not reached as well.
SyncSummary RunSync(SyncSetting& setting, RunFeedback& feedback, RunMemory& memory,
                    const Clock& clock = SystemClock(), FailureSink* failures = nullptr,
                    const RunExtras& extras = {});

}  // namespace tandra
