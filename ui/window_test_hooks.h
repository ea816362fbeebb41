// The window's test-only entry, built only with TANDRA_TEST_HOOKS and driven
// by the environment (the window tests and benchmarks):
//
//  - TANDRA_TEST_CHECK_SOURCE and TANDRA_TEST_CHECK_TARGET: once the window
//    is shown it takes these folders, answers every box at once (Yes to each
//    question) and runs TANDRA_TEST_SCRIPT, a list of steps separated by
//    commas ("check", "sync", "sync-stop=MS": a Sync stopped MS milliseconds
//    after its start), then closes; the default script is "check". Screenshots go to
//    TANDRA_TEST_SHOT_SETTINGS / TANDRA_TEST_SHOT_RESULTS when set.
//  - TANDRA_TEST_LATENCY_LOG=FILE: a timer that should fire every 5 ms
//    measures how late it fires, over each step and the 500 ms after it,
//    and the window appends one line per step to FILE at its close:
//    "step N NAME max_gap_ms G p99_gap_ms P peak_rss_kib K" (K: the peak
//    resident memory so far), then "peak_rss_kib K" (the close included).
//  - TANDRA_TEST_STEP_TIMES=FILE: each step of the script, once it has
//    returned (its run ended, its end box answered, its panes filled),
//    appends "step N NAME seconds S cpu_seconds C" to FILE: the time from
//    its start, the 500 ms after it not counted, and the processor time of
//    all the window's threads over it.
//  - TANDRA_TEST_PAUSE_AT=entry-N with TANDRA_TEST_PAUSE_FDS=W,R (as
//    tandra-cli has it): the Sync's N-th entry, about to start, writes one
//    byte to W and waits on its worker's thread until a byte can be read
//    from R (or R is closed), while the window goes on.
#pragma once

#include <memory>

namespace tandra::ui {

class MessageBoxes;
class TFmTandra;

namespace test_hooks {

// The boxes the window is to show: answered ones when a script runs, else
// `shown`.
MessageBoxes& BoxesFor(MessageBoxes& shown);

// Sets the window up as the environment asks; call once it is shown.
void Start(TFmTandra& window);

}  // namespace test_hooks
}  // namespace tandra::ui
