// The frame both runs share: the start (busy pointer, stop request cleared,
// running layout) and the clean-up that ends every run, also after a stop or
// an unexpected failure (timing lines, progress hidden, normal layout, the
// results shown, the default pointer).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/local_time.h"
#include "engine/run_feedback.h"

namespace tandra {

inline constexpr std::string_view kBoxPadding = "                      ";  // 22 blanks

// A box text as the runs show it: the text followed by 22 blanks.
inline std::string Boxed(std::string_view text) { return std::string(text) + std::string(kBoxPadding); }

// The three timing lines and the empty line that end every run.
void AppendTimingLines(RunFeedback& feedback, LocalTime started, LocalTime now);

// Starts the run with `pointer`, runs `body` and always runs the clean-up
// after it; an exception from `body` passes on once the clean-up has run.
// Gives what `body` gave.
bool RunInFrame(RunFeedback& feedback, Pointer pointer, LocalTime started, const Clock& clock,
                const std::function<bool()>& body);

}  // namespace tandra
