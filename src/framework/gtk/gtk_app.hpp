#pragma once
// The GTK application behind AppHandle: its windows, each with one web view, the program's
// own scheme, the page bridge and the delivery of events and answers. Included only by
// src/framework/gtk/*.cpp; GTK types are declared, not included, so this header stays light.
// Every member function runs on the main thread unless it says otherwise.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/app_config.hpp"
#include "framework/app_handle.hpp"
#include "framework/gtk/page_policy.hpp"
#include "framework/page_outbox.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace pellix {

class Runtime;
class GtkApp;

// One native window with its web view.
struct WebWindow {
  GtkApp* app = nullptr;
  std::uint64_t page = 0;  // unique for the process, never reused
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;  // the menu bar (main window) above the web view
  WebKitWebView* view = nullptr;
  // The document the view last committed; a call is accepted only from the program's own
  // pages, and answers go only to the load that asked.
  std::string committed_url;
  bool local = false;
  std::uint64_t generation = 0;
  PageDelivery delivery;
  // Run once when the window has been destroyed, before it is forgotten.
  std::vector<std::function<void()>> on_destroyed;
};

class GtkApp final : public AppHandle {
 public:
  GtkApp(AppContext context, PluginRegistry& plugins, ManagedState state, InvokeHandlerFactory factory,
         RunOptions options, std::vector<std::string> stream_events);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // Builds the application and runs its loop until the last window has closed.
  Status run();

  // Any thread.
  void emit(std::string_view event, boost::json::value payload) override;
  void emit_text(std::string_view event, std::string_view text) override;
  void emit_snapshot(std::string_view event, boost::json::value payload) override;
  void emit_text_snapshot(std::string_view event, std::string_view snapshot, std::string_view text) override;
  bool wants(std::string_view event) const override;
  void add_listener(std::uint64_t page, std::string_view event, std::uint64_t handler) override;
  void remove_listener(std::uint64_t page, std::string_view event, std::uint64_t handler) override;
  WindowHost* windows() override;

  // A new window from its settings: a page of the program ("index.html" opens the root, other
  // relative paths open under it), or an outside page, whose address is loaded as it is
  // (whatever its form: "data:" and "about:" have no "//") and which gets no bridge.
  WebWindow* build_window(const WindowSettings& settings, PageKind kind);
  WebWindow* find_window(std::string_view label);
  // Destroys the window; false when no window has this label.
  bool close_window(std::string_view label);

  const AppContext& context() const { return context_; }
  const std::string& data_dir() const { return data_dir_; }

  // Internal to the GTK layer.
  struct Shared;
  void activate();
  void handle_message(WebWindow& window, std::string_view text, const std::function<void(Status)>& ack);
  void page_committed(WebWindow& window, std::string url);
  void window_destroyed(WebWindow& window);
  void drain_outbox();
  // The pacer's drain; false when nothing was queued, which ends the pacer.
  bool drain_paced();
  void start_pacing();
  void send_pending(WebWindow& window);
  void evaluation_finished(std::uint64_t page);
  WebKitWebView* automation_web_view();

 private:
  // Makes the application and registers it; true when another instance runs and has been
  // asked to bring its window forward, so that this one ends; an error when another instance
  // owns the application's name but does not answer, so that this one ends as well.
  Result<bool> hand_over_to_running_instance();

  WebWindow* find_page(std::uint64_t page);
  // Any thread: the first drain of a burst of events, once the delivery period since the last
  // drain is up.
  void schedule_pacer();
  // Any thread: a drain on the next turn of the main loop, for an answer.
  void schedule_drain();
  void deliver(std::vector<OutboxItem> items);
  void say_drops();

  AppContext context_;
  PluginRegistry& plugins_;
  // Owned here so that the managed values go before the runtime whose executor they use
  // (see the destructor).
  ManagedState state_;
  InvokeHandlerFactory factory_;
  RunOptions options_;
  std::string data_dir_;
  std::string cache_dir_;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<PluginEnv> plugin_env_;
  std::unique_ptr<WindowHost> window_host_;
  InvokeHandler handler_;

  GtkApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::uint64_t, std::unique_ptr<WebWindow>> windows_;
  std::uint64_t next_page_ = 1;
  std::uint64_t main_page_ = 0;
  DropReport drop_report_;
  bool drop_line_due_ = false;  // a timer will say the drops that wait out the interval
};

}  // namespace pellix
