// The Check: compares the source tree with the target tree and fills the three
// result lists (folders and files to create, files to overwrite, entries with
// no counterpart in the source). It changes nothing on disk.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/check/tree_snapshot.h"
#include "engine/failure_sink.h"
#include "engine/local_time.h"
#include "engine/run_feedback.h"
#include "engine/run_frame.h"
#include "engine/run_memory.h"
#include "engine/run_observer.h"
#include "engine/sync_setting.h"

namespace tandra {

class EntrySeam;  // sync_entry.h
class FlushCalls;

enum class RunOutcome {
  Refused,    // a validation message was shown; nothing changed
  Completed,  // the run reached its completion message
  Stopped,    // a stop request ended it early; the clean-up ran
};

// What a host adds to a run besides the job's options.
struct RunExtras {
  // The program's own files and folders (the plan folder, the INI and log
  // files), as the host names them: the scans pass over them where they lie
  // inside a tree, and the Sync never writes or removes anything at or below
  // them.
  std::vector<std::string> own_paths;
  // Called by the Check once the folders have passed validation, with the
  // resolved roots, before anything is scanned; false refuses the run (the
  // host has said why).
  std::function<bool(const RunMemory& roots)> ready;
  // Told why each entry was listed (the Check) and how each entry ended (the
  // Sync); nothing without it.
  RunObserver* observer = nullptr;
  // A Sync that asks no question and changes nothing: each entry is only
  // looked at (a line outside its root and the program's own files fail as
  // they would), told to the observer and counted.
  bool dry_run = false;
  // Told every folder that the Check could not read, with the system's
  // reason (the command line names them; the window has their log lines).
  FailureSink* failures = nullptr;
  // For tests: see ReadSeam.
  ReadSeam* seam = nullptr;
  // For tests: see EntrySeam.
  EntrySeam* entry_seam = nullptr;
  // For tests: the flushes of a durable Sync go through these (null: the
  // system's).
  FlushCalls* flush_calls = nullptr;
};

// The validation messages of the folders, besides the empty fields.
inline constexpr std::string_view kSourceUnreadable = "源文件夹不存在或无法读取!";
inline constexpr std::string_view kTargetInvalid = "目标文件夹路径无效!";
inline constexpr std::string_view kRootsNested = "源文件夹与目标文件夹不能相同或互相包含!";

// Runs a Check with `setting`, reporting through `feedback` and remembering
// the roots and start time in `memory`. The roots are remembered absolute and
// normalised (ResolveFolder), so that a later Sync finds the same trees from
// any working folder; a source and target that are the same folder or lie one
// inside the other are refused before anything is read. An exception escaping
// the run passes on after the clean-up has run (timing lines, layout back,
// results shown).
//
// A target entry is listed for deletion only when its source counterpart is
// established to be absent. Every folder of either tree that could not be
// read wholly (not opened, vanished, a listing that ended in an error, entries
// that could not be examined) gets the run-log line "失败  读取 " + its path
// and is told to extras.failures with the system's reason; nothing below it
// is listed. The folders of versions (".tandra-versions" at either root, and
// the setting's BackupDir) are passed over like the program's own files.
RunOutcome RunCheck(const SyncSetting& setting, RunFeedback& feedback, RunMemory& memory,
                    const Clock& clock = SystemClock(), const RunExtras& extras = {});

// The resolved forms of `own_paths` (ResolveOwnPath); those that cannot be
// resolved are left out.
std::vector<std::string> ResolveOwnPaths(const std::vector<std::string>& own_paths);

}  // namespace tandra
