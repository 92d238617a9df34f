#include "framework/gtk/window_host_gtk.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/gtk/gtk_app.hpp"
#include "framework/plugins/menu.hpp"

namespace pellix {

namespace {

constexpr std::string_view main_label = "main";

// What a menu item's signal handler needs; freed with the widget.
struct ItemAction {
  GtkWindowHost* host;
  GtkApp* app;
  std::shared_ptr<MenuNode> node;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  if (action->node->kind == MenuKind::Predefined) {
    action->host->run_predefined(action->node->predefined);
    return;
  }
  // GTK has already toggled a check item's mark; the model follows and the page hears of it.
  activate_menu_item(*action->node, *action->app);
}

GtkWidget* build_item(const std::shared_ptr<MenuNode>& node, GtkWindowHost& host, GtkApp& app);

void fill_menu(GtkWidget* shell, const MenuNode& menu, GtkWindowHost& host, GtkApp& app) {
  for (const auto& child : menu.items) {
    if (GtkWidget* item = build_item(child, host, app)) gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
}

GtkWidget* build_item(const std::shared_ptr<MenuNode>& node, GtkWindowHost& host, GtkApp& app) {
  GtkWidget* item = nullptr;
  switch (node->kind) {
    case MenuKind::Menu:
      return nullptr;
    case MenuKind::Submenu: {
      item = gtk_menu_item_new_with_label(node->text.c_str());
      GtkWidget* submenu = gtk_menu_new();
      fill_menu(submenu, *node, host, app);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      break;
    }
    case MenuKind::Check:
      item = gtk_check_menu_item_new_with_label(node->text.c_str());
      // Set before the handler is connected: setting the mark activates the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    case MenuKind::Predefined:
      if (node->predefined == "Separator") {
        item = gtk_separator_menu_item_new();
        break;
      }
      [[fallthrough]];
    case MenuKind::MenuItem:
      item = gtk_menu_item_new_with_label(node->text.c_str());
      break;
  }
  gtk_widget_set_sensitive(item, node->enabled);
  if (node->kind != MenuKind::Submenu && node->predefined != "Separator") {
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemAction{&host, &app, node},
                          [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
                          GConnectFlags{});
  }
  return item;
}

GtkWindow* gtk_window_of(WebWindow* window) { return window != nullptr ? GTK_WINDOW(window->window) : nullptr; }

}  // namespace

GtkWindowHost::~GtkWindowHost() {
  if (redraw_source_ != 0) g_source_remove(redraw_source_);
}

Result<std::vector<MonitorRecord>> GtkWindowHost::list_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display");
  std::vector<MonitorRecord> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // GDK gives application pixels; the record is in device pixels.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    MonitorRecord record;
    if (const char* model = gdk_monitor_get_model(monitor)) record.name = model;
    record.x = area.x * scale;
    record.y = area.y * scale;
    record.width = static_cast<std::uint32_t>(std::max(0, area.width * scale));
    record.height = static_cast<std::uint32_t>(std::max(0, area.height * scale));
    monitors.push_back(std::move(record));
  }
  return monitors;
}

bool GtkWindowHost::has_window(std::string_view label) { return app_.find_window(label) != nullptr; }

Status GtkWindowHost::close_window(std::string_view label) {
  GtkWindow* window = gtk_window_of(app_.find_window(label));
  if (window == nullptr) return fail("window not found");
  // The same request as the title bar's close button: handled by the event loop.
  gtk_window_close(window);
  return {};
}

void GtkWindowHost::destroy_window(std::string_view label) { app_.close_window(label); }

Status GtkWindowHost::build_window(const ExternalWindowSpec& spec, std::function<void()> on_destroyed) {
  if (app_.find_window(spec.label) != nullptr) return fail(fmt::format("a window labelled {} already exists", spec.label));
  WindowSettings settings;
  settings.label = spec.label;
  settings.url = spec.url;
  settings.title = spec.title;
  if (spec.inner_size) {
    settings.width = spec.inner_size->first;
    settings.height = spec.inner_size->second;
  }
  settings.center = spec.centered;
  settings.fullscreen = spec.fullscreen;
  // Always an outside page, whatever its address looks like.
  WebWindow* window = app_.build_window(settings, PageKind::Outside);
  if (window == nullptr) return fail("the window could not be built");
  if (on_destroyed) window->on_destroyed.push_back(std::move(on_destroyed));
  return {};
}

Status GtkWindowHost::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  WebWindow* window = app_.find_window(label);
  if (window == nullptr) return fail("window not found");
  const int scale = std::max(1, gtk_widget_get_scale_factor(window->window));
  gtk_window_move(GTK_WINDOW(window->window), x / scale, y / scale);
  return {};
}

Status GtkWindowHost::set_fullscreen(std::string_view label, bool fullscreen) {
  GtkWindow* window = gtk_window_of(app_.find_window(label));
  if (window == nullptr) return fail("window not found");
  if (fullscreen) {
    gtk_window_fullscreen(window);
  } else {
    gtk_window_unfullscreen(window);
  }
  return {};
}

void GtkWindowHost::show_app_menu(std::shared_ptr<const MenuNode> menu) {
  menu_ = std::move(menu);
  schedule_redraw();
}

// Several changes in one turn of the loop give one redraw, outside any menu signal. At the
// default priority, not as an idle: an idle waits behind every other event source, so on a
// busy loop the answer to the change reached the page, and the user's next key or click
// reached the old bar, before the bar was drawn again. This source is attached before the
// change is answered, so the answer goes out after the redraw.
void GtkWindowHost::schedule_redraw() {
  if (redraw_source_ != 0) return;
  redraw_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* host = static_cast<GtkWindowHost*>(data);
        host->redraw_source_ = 0;
        host->draw_menu_bar();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkWindowHost::draw_menu_bar() {
  WebWindow* main = app_.find_window(main_label);
  if (main == nullptr || main->box == nullptr || !menu_) return;
  if (bar_ != nullptr && gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(bar_)) != nullptr) {
    // A menu of the bar is open: destroying it would pull it away under the user. Drawn again
    // once it closes; the bar deactivates before the chosen item activates, hence the source.
    if (!redraw_when_closed_) {
      redraw_when_closed_ = true;
      g_signal_connect_swapped(bar_, "deactivate", G_CALLBACK(+[](GtkWindowHost* host) {
        host->redraw_when_closed_ = false;
        host->schedule_redraw();
      }), this);
    }
    return;
  }
  if (bar_ != nullptr) gtk_widget_destroy(bar_);
  redraw_when_closed_ = false;
  bar_ = gtk_menu_bar_new();
  // Cleared when the bar goes, also with its window.
  g_signal_connect(bar_, "destroy", G_CALLBACK(gtk_widget_destroyed), &bar_);
  fill_menu(bar_, *menu_, *this, app_);
  gtk_box_pack_start(GTK_BOX(main->box), bar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(main->box), bar_, 0);
  gtk_widget_show_all(bar_);
}

void GtkWindowHost::run_predefined(std::string_view name) {
  WebWindow* main = app_.find_window(main_label);
  if (main == nullptr) return;
  GtkWindow* window = GTK_WINDOW(main->window);
  const std::pair<std::string_view, const char*> editing[] = {
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO}, {"Redo", WEBKIT_EDITING_COMMAND_REDO},
      {"Cut", WEBKIT_EDITING_COMMAND_CUT},   {"Copy", WEBKIT_EDITING_COMMAND_COPY},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  for (const auto& [command, webkit_command] : editing) {
    if (name == command) return webkit_web_view_execute_editing_command(main->view, webkit_command);
  }
  GdkWindow* native = gtk_widget_get_window(main->window);
  const GdkWindowState state = native != nullptr ? gdk_window_get_state(native) : GdkWindowState{};
  if (name == "Minimize") {
    gtk_window_iconify(window);
  } else if (name == "Maximize") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(window); else gtk_window_maximize(window);
  } else if (name == "Fullscreen") {
    if (state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window); else gtk_window_fullscreen(window);
  } else if (name == "CloseWindow") {
    gtk_window_close(window);
  } else if (name == "Quit") {
    // Closing every window ends the program, as closing the last one by hand does.
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
      if (GTK_IS_APPLICATION_WINDOW(it->data)) gtk_window_close(GTK_WINDOW(it->data));
    }
    g_list_free(windows);
  }
}

}  // namespace pellix
