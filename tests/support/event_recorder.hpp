#pragma once
// A fake application handle for tests: records every event with its payload, in order.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "framework/app_handle.hpp"

namespace pellix::test {

struct RecordedEvent {
  std::string name;
  boost::json::value payload;
  std::chrono::steady_clock::time_point at;
};

class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, boost::json::value payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload), std::chrono::steady_clock::now()});
    }
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The payloads of one event name, in order; a string payload as its text, any other as
  // its JSON text.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.name != name) continue;
      out.push_back(e.payload.is_string() ? std::string(e.payload.get_string()) : boost::json::serialize(e.payload));
    }
    return out;
  }

  std::size_t count(std::string_view name) const { return payloads(name).size(); }

  // Every event but the limiter's periodic stats, as "name payload".
  std::vector<std::string> timeline(std::initializer_list<std::string_view> names) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      for (auto n : names) {
        if (e.name != n) continue;
        out.push_back(e.name + " " +
                      (e.payload.is_string() ? std::string(e.payload.get_string()) : boost::json::serialize(e.payload)));
      }
    }
    return out;
  }

  // Polls pred (at least every 10 ms, and at each event) until it holds or timeout passes.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  // Waits until the named event has been seen at least n times.
  bool wait_count(std::string_view name, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    return wait_until([&] { return count(name) >= n; }, timeout);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

}  // namespace pellix::test
