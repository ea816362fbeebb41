/*
 * Runs the body of a run so that the timing lines and the end of the progress follow a normal
 * return and an exception alike.
 */
#include "engine/run_frame.h"

#include <string>

namespace tandra {

void AppendTimingLines(RunFeedback& feedback, LocalTime started, LocalTime now) {
  feedback.AppendLine(LineList::RunLog, "【开始时间】" + FormatHms(started.ms));
  feedback.AppendLine(LineList::RunLog, "【结束时间】" + FormatHms(now.ms));
  // A run of 25 hours shows 01:00:00, since FormatHms drops whole days.
  feedback.AppendLine(LineList::RunLog, "【操作耗时】" + FormatHms(now.ms - started.ms));
  feedback.AppendLine(LineList::RunLog, "");
}

bool RunInFrame(RunFeedback& feedback, LocalTime started, const Clock& clock, const std::function<bool()>& body) {
  feedback.ClearStopRequested();
  const auto clean_up = [&] {
    AppendTimingLines(feedback, started, clock.Now());
    feedback.EndProgress();
  };
  bool result = false;
  try {
    result = body();
  } catch (...) {
    clean_up();
    throw;
  }
  // Outside the try block, so that an exception from clean_up itself cannot run it a second time.
  clean_up();
  return result;
}

}  // namespace tandra
