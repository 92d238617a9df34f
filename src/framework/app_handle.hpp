#pragma once
// What the program's commands may ask of the desktop framework. This header is free of
// GTK and WebKit so that everything outside src/framework/gtk/ builds and tests without a
// display; the GTK implementation lives in src/framework/gtk/.
#include <cstdint>
#include <string_view>

#include "platform/async/events.hpp"

namespace pellix {

class WindowHost;

class AppHandle : public EventEmitter {
 public:
  ~AppHandle() override = default;
  // The windows, monitors and menu bar; none where the program runs without them.
  virtual WindowHost* windows() { return nullptr; }
  // The bridge's listener registrations of a page; events are delivered only while some page
  // listens to them.
  virtual void add_listener(std::uint64_t /*page*/, std::string_view /*event*/, std::uint64_t /*handler*/) {}
  virtual void remove_listener(std::uint64_t /*page*/, std::string_view /*event*/, std::uint64_t /*handler*/) {}
};

}  // namespace pellix
