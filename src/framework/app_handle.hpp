#pragma once
// What the program's commands may ask of the desktop framework. This header is free of
// GTK and WebKit so that everything outside src/framework/gtk/ builds and tests without a
// display; the GTK implementation lives in src/framework/gtk/.
#include "platform/async/events.hpp"

namespace pellix {

class WindowHost;

class AppHandle : public EventEmitter {
 public:
  ~AppHandle() override = default;
  // The windows, monitors and menu bar; none where the program runs without them.
  virtual WindowHost* windows() { return nullptr; }
};

}  // namespace pellix
