/*
 * Saves the calling thread's affinity mask and narrows it to the lowest processor set; destruction
 * belongs on that same thread, since 0 means the caller.
 */
#include "one_processor.h"

namespace tandra::test {

OnOneProcessor::OnOneProcessor() {
  if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before_)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
}

OnOneProcessor::~OnOneProcessor() {
  if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
}

}  // namespace tandra::test
