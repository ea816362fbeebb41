// The StopPoll of a copy made on the run's own thread: tells the host the
// bytes (ShowCopiedBytes), then asks it (PumpAndCheckStop).
#pragma once

#include <cstdint>

#include "engine/fs/stop_poll.h"
#include "engine/run_feedback.h"

namespace tandra {

class FeedbackStopPoll final : public StopPoll {
 public:
  explicit FeedbackStopPoll(RunFeedback& feedback) : feedback_(feedback) {}
  bool StopRequested(uint64_t copied, uint64_t size) override {
    feedback_.ShowCopiedBytes(copied, size);
    return feedback_.PumpAndCheckStop();
  }

 private:
  RunFeedback& feedback_;
};

}  // namespace tandra
