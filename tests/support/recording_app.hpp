#pragma once
// An application handle that records every event it is given, from any thread; the event
// sink itself is not under test where it is used.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/app_handle.hpp"
#include "support/eventually.hpp"

namespace pellix::testing {

struct RecordedEvent {
  std::string name;
  boost::json::value payload;
};

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, boost::json::value payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload)});
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events of that name, in the order emitted.
  std::vector<boost::json::value> payloads(std::string_view name) const {
    std::vector<boost::json::value> out;
    for (auto& event : events())
      if (event.name == name) out.push_back(event.payload);
    return out;
  }

  std::size_t count(std::string_view name) const { return payloads(name).size(); }

  // Waits until at least n events of that name arrived.
  bool wait_for(std::string_view name, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return eventually([&] { return count(name) >= n; }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace pellix::testing
