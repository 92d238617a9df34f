#pragma once
// What the program's commands may ask of the desktop framework. This header is free of
// GTK and WebKit so that everything outside src/framework/gtk/ builds and tests without a
// display; the GTK implementation lives in src/framework/gtk/.
#include "platform/events.hpp"

namespace pellix {

class AppHandle : public EventEmitter {
 public:
  ~AppHandle() override = default;
  // Window and monitor operations are added with the commands that use them.
};

}  // namespace pellix
