// The Check: compares the source tree with the target tree and fills the three
// result lists (folders and files to create, files to overwrite, entries with
// no counterpart in the source). It changes nothing on disk.
#pragma once

#include "failure_sink.h"
#include "local_time.h"
#include "run_feedback.h"
#include "run_frame.h"
#include "run_memory.h"
#include "sync_setting.h"
#include "tree_snapshot.h"

namespace tandra {

enum class RunOutcome {
  Refused,    // a validation message was shown; nothing changed
  Completed,  // the run reached its completion message
  Stopped,    // a stop request ended it early; the clean-up ran
};

// Runs a Check with `setting`, reporting through `feedback` and remembering
// the roots and start time in `memory`. An exception escaping the run passes
// on after the clean-up has run (timing lines, layout back, results shown).
//
// A target entry is listed for deletion only when its source counterpart is
// established to be absent. Every folder of either tree that could not be
// read wholly (not opened, vanished, a listing that ended in an error, entries
// that could not be examined) gets the run-log line "失败  读取 " + its path
// and is told to `failures` with the system's reason; nothing below it is
// listed. `seam` is for tests (see ReadSeam).
RunOutcome RunCheck(const SyncSetting& setting, RunFeedback& feedback, RunMemory& memory,
                    const Clock& clock = SystemClock(), FailureSink* failures = nullptr, ReadSeam* seam = nullptr);

}  // namespace tandra
