// The Sync: applies the three lists of the last Check to the target (or, in
// deploy mode, writes the new and changed files into the deploy folder), in
// the order create, update, delete. A failed entry never ends the run: it is
// logged and put back into its list exactly as it was read, so that a second
// Sync retries exactly the failures.
#pragma once

#include <string_view>

#include "check_run.h"
#include "failure_sink.h"
#include "fs_result.h"
#include "local_time.h"
#include "run_feedback.h"
#include "run_memory.h"
#include "sync_setting.h"

namespace tandra {

struct SyncSummary {
  RunOutcome outcome = RunOutcome::Refused;  // Refused also for a No at the question
  int done = 0;                              // over all phases that ran
  int failed = 0;
};

// Runs a Sync with `setting` on the lists that `feedback` holds and the roots
// in `memory`. In deploy mode the deploy folder with its trailing separator is
// written back into `setting.deploy` and `memory.DeployRoot`. An exception
// escaping the run passes on after the clean-up has run.
SyncSummary RunSync(SyncSetting& setting, RunFeedback& feedback, RunMemory& memory,
                    const Clock& clock = SystemClock(), FailureSink* failures = nullptr);

}  // namespace tandra
