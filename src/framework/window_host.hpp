#pragma once
// Window and monitor operations of the desktop framework that the output-window commands
// need. GTK-free: the GTK application implements it on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pellix {

struct MenuNode;

// One monitor as the platform lists it, in physical pixels.
struct MonitorRecord {
  std::optional<std::string> name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A window to build that shows an outside page.
struct ExternalWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  // Logical inner size; none keeps the framework's default size.
  std::optional<std::pair<int, int>> inner_size;
  bool centered = false;
  // Borderless full screen on the monitor where the window is placed.
  bool fullscreen = false;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual Result<std::vector<MonitorRecord>> list_monitors() = 0;
  virtual bool has_window(std::string_view label) = 0;
  // Queues a close request; the window is destroyed by the event loop.
  virtual Status close_window(std::string_view label) = 0;
  // Destroys the window at once (its destroyed handler runs before this returns).
  virtual void destroy_window(std::string_view label) = 0;
  // Builds the window; on_destroyed runs on the main loop once when it is destroyed.
  virtual Status build_window(const ExternalWindowSpec& spec, std::function<void()> on_destroyed) = 0;
  virtual Status set_window_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  virtual Status set_fullscreen(std::string_view label, bool fullscreen) = 0;
  // Draws the main window's menu bar from the menu (again after each change of it).
  virtual void show_app_menu(std::shared_ptr<const MenuNode> menu) = 0;
};

}  // namespace pellix
