// The frame every run shares: the stop request cleared at its start, and the
// clean-up that ends it, also after a stop or an unexpected failure: the
// timing lines and the progress hidden. What a host shows around a run (its
// pointer, its running layout, its results page) it shows itself.
#pragma once

#include <functional>

#include "engine/local_time.h"
#include "engine/run_feedback.h"

namespace tandra {

// The three timing lines and the empty line that end every run.
void AppendTimingLines(RunFeedback& feedback, LocalTime started, LocalTime now);

// Clears the stop request, runs `body` and always runs the clean-up after it;
// an exception from `body` passes on once the clean-up has run. Gives what
// `body` gave.
bool RunInFrame(RunFeedback& feedback, LocalTime started, const Clock& clock, const std::function<bool()>& body);

}  // namespace tandra
