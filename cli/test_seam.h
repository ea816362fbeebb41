// A test seam: tests hold a tandra-cli process at a named point of its run, to
// start a second command or send a signal there, with no timing involved.
// TANDRA_TEST_PAUSE_AT names the point ("poll-N" for the N-th stop poll, or a
// point named in the code) and TANDRA_TEST_PAUSE_FDS gives two inherited file
// descriptors "W,R": at the point the process writes one byte to W, then reads
// R until the test writes a byte or closes it; every signal that the process
// handles meanwhile is told with one more byte on W. Without the variables it
// does nothing, and a build without the test hooks (TANDRA_TEST_HOOKS) has
// none of it.
#pragma once

#include <string_view>

namespace tandra {
class FlushCalls;
}

namespace tandra::cli {

// With TANDRA_TEST_FLUSH_LOG=FILE: flushes that append one line each to FILE
// ("file PATH" before a rename, "folder PATH", "syncfs PATH") and are then
// made; null otherwise, and always in a build without the test hooks.
FlushCalls* TestFlushCalls();

void PauseAt(std::string_view point);

// The N of "poll-N", or 0.
long PausePoll();

}  // namespace tandra::cli
