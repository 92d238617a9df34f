#pragma once
// The window host of the GTK application: monitors from GDK, the output window built through
// the application, and the main window's menu bar drawn from the menu plugin's model.
// Main thread only.
#include <memory>

#include "framework/window_host.hpp"

typedef struct _GtkWidget GtkWidget;

namespace pellix {

class GtkApp;
struct WebWindow;

class GtkWindowHost final : public WindowHost {
 public:
  explicit GtkWindowHost(GtkApp& app) : app_(app) {}
  ~GtkWindowHost() override;
  GtkWindowHost(const GtkWindowHost&) = delete;
  GtkWindowHost& operator=(const GtkWindowHost&) = delete;

  Result<std::vector<MonitorRecord>> list_monitors() override;
  bool has_window(std::string_view label) override;
  Status close_window(std::string_view label) override;
  void destroy_window(std::string_view label) override;
  Status build_window(const ExternalWindowSpec& spec, std::function<void()> on_destroyed) override;
  Status set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Status set_fullscreen(std::string_view label, bool fullscreen) override;
  void show_app_menu(std::shared_ptr<const MenuNode> menu) override;

  // Carries out a predefined menu item ("Copy", "Quit", ...) on the main window.
  void run_predefined(std::string_view name);
  void draw_menu_bar();

 private:
  void schedule_redraw();

  GtkApp& app_;
  std::shared_ptr<const MenuNode> menu_;
  GtkWidget* bar_ = nullptr;
  unsigned redraw_source_ = 0;
  bool redraw_when_closed_ = false;
};

}  // namespace pellix
