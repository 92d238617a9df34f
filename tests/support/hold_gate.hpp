#pragma once
// A gate for tests that stand in for an operation that hangs: whoever passes it waits until
// the test opens it, or for the gate's longest hold at most, and the test can wait until
// someone has arrived.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pellix::test {

class HoldGate {
 public:
  explicit HoldGate(std::chrono::milliseconds longest) : longest_(longest) {}

  // Arrives, then waits until the gate opens or the longest hold has passed.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, longest_, [&] { return open_; });
  }

  // Whether someone arrived within `timeout`.
  bool wait_arrived(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrived_ > 0; });
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const std::chrono::milliseconds longest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  bool open_ = false;
};

}  // namespace pellix::test
