// How a long file operation (a large copy, a version copied across file
// systems) is told to stop: it asks before each of its blocks.
#pragma once

#include <atomic>
#include <cstdint>

namespace tandra {

// What a large copy tells and asks before each of its blocks: it has written
// `copied` of its `size` bytes; true stops it.
class StopPoll {
 public:
  virtual ~StopPoll() = default;
  virtual bool StopRequested(uint64_t copied, uint64_t size) = 0;
};

// A stop that one thread sets and the copies on any thread see at their next
// block.
class StopFlag {
 public:
  void Set() { set_.store(true, std::memory_order_release); }
  bool IsSet() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

}  // namespace tandra
