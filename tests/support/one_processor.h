// Pins the calling thread (and the threads it starts from then on) to the
// first processor it may run on, for as long as the object lives; the
// processors it had are given back when it goes, also when a test ends early.
#pragma once

#include <sched.h>

namespace tandra::test {

class OnOneProcessor {
 public:
  OnOneProcessor();
  ~OnOneProcessor();
  OnOneProcessor(const OnOneProcessor&) = delete;
  OnOneProcessor& operator=(const OnOneProcessor&) = delete;

  // False when the thread's processors could not be read or set.
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

}  // namespace tandra::test
