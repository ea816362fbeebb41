// A test seam: tests hold a tandra-cli process at a named point of its run, to
// start a second command or send a signal there, with no timing involved.
// TANDRA_TEST_PAUSE_AT names the point and TANDRA_TEST_PAUSE_FDS gives two
// inherited file descriptors "W,R": at the point the process writes one byte
// to W, then reads R until the test writes a byte or closes it; every signal
// that the process handles meanwhile is told with one more byte on W. Without the variables it
// does nothing, and a build without the test hooks (TANDRA_TEST_HOOKS) has
// none of it.
#pragma once

#include <string_view>

namespace tandra {
class EntrySeam;
class FlushCalls;
}

namespace tandra::cli {

// With TANDRA_TEST_FLUSH_LOG=FILE: flushes that append one line each to FILE
// ("file PATH" before a rename, "folder PATH", "syncfs PATH") and are then
// made; null otherwise, and always in a build without the test hooks.
FlushCalls* TestFlushCalls();

// Holds the process at `point` when TANDRA_TEST_PAUSE_AT names it, on
// whichever thread reaches it: "poll-N" (the N-th stop poll of the run's
// thread), "done-N" (the N-th entry of a Sync told done, once its line and
// event are written), "entry-N" (the N-th entry of a Sync about to start), "block-N"
// (the N-th block of a Sync's large copies), or a point named in the code.
void PauseAt(std::string_view point);

// The Sync's entry hooks, when one of them is asked for: the pauses above,
// TANDRA_TEST_SIGINT_AT_ENTRY=N (Ctrl+C as the N-th entry is about to
// start), TANDRA_TEST_KILL_AT_ENTRY=N and TANDRA_TEST_KILL_AT_BLOCK=N (a kill
// there); every stop signal is then seen by the workers at once. Null
// otherwise, and always in a build without the test hooks.
EntrySeam* TestEntrySeam();

// With TANDRA_TEST_COMMITS_IN_ORDER=1: the plan's folder is taken as one
// whose file system commits its changes in the order they were made (as a
// journal does), whatever it is; for crash states replayed under that
// model. False otherwise, and always in a build without the test hooks.
bool TestCommitsInOrder();

// The N of a pause point `prefix` + N ("poll-", "done-"), or 0.
long PauseNumber(std::string_view prefix);

}  // namespace tandra::cli
