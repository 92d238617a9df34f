#include "framework/gtk/gtk_app.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/asset_protocol.hpp"
#include "framework/bridge_script.hpp"
#include "framework/gtk/glib_log.hpp"
#include "framework/gtk/page_policy.hpp"
#include "framework/gtk/single_instance.hpp"
#include "framework/gtk/web_view_settings.hpp"
#include "framework/gtk/window_host_gtk.hpp"
#include "platform/async/runtime.hpp"
#include "platform/system/line_output.hpp"
#include "platform/system/process_priority.hpp"

namespace pellix {

namespace {

constexpr const char* app_scheme = "app";
constexpr std::string_view app_origin_prefix = "app://localhost/";
constexpr const char* app_root = "app://localhost/";

// The web processes that draw the pages and run their scripts yield to the program's own
// threads: where one of them and the thread that carries the show's traffic want the same
// processor, the traffic goes first, and a page's batch of events or its drawing waits a
// moment. The process's name as the system keeps it, at most 15 characters.
constexpr std::string_view web_process_name = "WebKitWebProces";
constexpr int web_process_niceness = 10;

// The pages get at most one delivery per display frame: while events keep coming, the main
// loop's own timer drains them once per period, one script per page, however fast they come.
constexpr std::chrono::nanoseconds delivery_period = std::chrono::milliseconds(16);

// A first instance answers a second start at once, unless its main loop is stuck (or the
// process stopped): the user hears of it after a second, and the second start ends soon
// after, well before GLib's own 25 seconds.
constexpr RegisterWaits first_instance_waits{std::chrono::seconds(1), std::chrono::seconds(6)};

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string page_address(const std::string& url, PageKind kind) {
  if (kind == PageKind::Outside) return url;
  if (url.empty() || url == "index.html") return app_root;
  return std::string(app_root) + (url.front() == '/' ? url.substr(1) : url);
}

GdkPixbuf* pixbuf_from(const WindowIcon& icon) {
  const std::size_t stride = std::size_t{icon.width} * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != stride * icon.height) return nullptr;
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(stride));
  g_bytes_unref(bytes);
  return pixbuf;
}

// ---- the program's scheme ----

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(app->context().assets, path != nullptr ? path : "/",
                            app->context().config.content_security_policy);
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path != nullptr ? path : "/");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, served->mime_type.c_str(), nullptr);
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- signals ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<WebWindow*>(data);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid IPC message: expected a string");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  JSCContext* js = jsc_value_get_context(value);
  window->app->handle_message(*window, text, [reply, js](Status accepted) {
    if (accepted) {
      JSCValue* ack = jsc_value_new_null(js);
      webkit_script_message_reply_return_value(reply, ack);
      g_object_unref(ack);
    } else {
      webkit_script_message_reply_return_error_message(reply, accepted.error().c_str());
    }
  });
  g_free(text);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<WebWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  window->app->page_committed(*window, uri != nullptr ? uri : "");
}

// The page (or a driver) asks to close its window.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* window = static_cast<WebWindow*>(data);
  gtk_widget_destroy(window->window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<WebWindow*>(data);
  window->app->window_destroyed(*window);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkApp*>(data)->automation_web_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().config.product_name.c_str());
  const SemVer& v = app->context().package_info.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

void on_activate(GtkApplication*, gpointer data) { static_cast<GtkApp*>(data)->activate(); }

}  // namespace

// What outlives the application object: the outbox that workers push to, and the pointer
// the scheduled drains check before touching the application (cleared, on the main thread,
// when it goes away).
struct GtkApp::Shared {
  PageOutbox outbox;
  std::atomic<GtkApp*> app{nullptr};
  // When the last drain ran (steady clock, nanoseconds); the next one waits out the period.
  std::atomic<std::int64_t> last_drain{0};
};

GtkApp::GtkApp(AppContext context, PluginRegistry& plugins, ManagedState state, InvokeHandlerFactory factory,
               RunOptions options, std::vector<std::string> stream_events)
    : context_(std::move(context)),
      plugins_(plugins),
      state_(std::move(state)),
      factory_(std::move(factory)),
      options_(options),
      shared_(std::make_shared<Shared>()) {
  shared_->app = this;
  shared_->outbox.set_streams(std::move(stream_events));
}

// Teardown order: nothing is delivered any more; the workers stop; the handler and its
// command context go; the managed values (whose sockets and timers belong to the runtime's
// io_context) go while that io_context still exists; then the runtime itself.
GtkApp::~GtkApp() {
  shared_->app = nullptr;
  if (runtime_) runtime_->shutdown();
  handler_ = nullptr;
  plugin_env_.reset();
  windows_.clear();
  window_host_.reset();
  state_ = ManagedState();
  runtime_.reset();
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (application_ != nullptr) g_object_unref(application_);
}

Status GtkApp::run() {
  route_glib_messages_to_line_writer();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  g_set_application_name(context_.config.product_name.c_str());
  // Before anything of this instance starts: a second start must not connect, bind or send.
  const Result<bool> handed_over = hand_over_to_running_instance();
  if (!handed_over) return fail(handed_over.error());
  if (*handed_over) return {};
  data_dir_ = std::string(g_get_user_data_dir()) + "/" + context_.config.identifier;
  cache_dir_ = std::string(g_get_user_cache_dir()) + "/" + context_.config.identifier;

  runtime_ = std::make_unique<Runtime>();
  window_host_ = std::make_unique<GtkWindowHost>(*this);
  plugin_env_ = std::make_unique<PluginEnv>(PluginEnv{*this, *runtime_, context_.config, data_dir_});
  context_.assets.setup();
  if (factory_) {
    AppServices services{*this, state_, *runtime_};
    handler_ = factory_(services);
  }

  g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
  const int status = g_application_run(G_APPLICATION(application_), 0, nullptr);

  // Tasks may still answer or emit while the workers stop; the outbox takes it, and nothing
  // is delivered any more.
  runtime_->shutdown();
  if (status != 0) return fail(fmt::format("the application ended with status {}", status));
  return {};
}

// One instance per user and session bus: the application owns its identifier's name on the
// session bus, and a second start finds it taken, asks the first to activate (which brings
// its window forward) and ends. Without a session bus GLib cannot tell, and every start runs
// on its own as before; so does a start whose registration fails while nobody owns the name.
// A name that is owned is a live instance, answering or not: a start never runs beside it.
Result<bool> GtkApp::hand_over_to_running_instance() {
  const char* id = g_application_id_is_valid(context_.config.identifier.c_str())
                       ? context_.config.identifier.c_str()
                       : nullptr;
  application_ = gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS);
  GApplication* app = G_APPLICATION(application_);
  const std::string& product = context_.config.product_name;
  GError* error = nullptr;
  const Registration registration = register_application(
      app, first_instance_waits,
      [&product] { print_line(fmt::format("{} is already running but has not answered yet", product)); }, &error);
  if (registration != Registration::Done) {
    // Abandoned, the registration's own error says only that it was.
    const std::string why = registration == Registration::NotAnswered ? "no answer on the session bus"
                            : error != nullptr                        ? error->message
                                                                      : "unknown error";
    if (error != nullptr) g_error_free(error);
    const std::optional<BusNameOwner> owner = id != nullptr ? session_bus_name_owner(id) : std::nullopt;
    if (registration == Registration::Failed || !owner) {
      eprint_line(
          fmt::format("Cannot tell whether {} is already running: {}", product, cut_for_line(why, kLineQuoteChars)));
    }
    if (owner) {
      const std::string process = owner->pid ? fmt::format(" (process {})", *owner->pid) : "";
      return fail(fmt::format("{} is already running{} but does not answer", product, process));
    }
    g_object_unref(application_);
    application_ = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
    return false;
  }
  if (!g_application_get_is_remote(app)) return false;
  // Asks the first instance to activate, and returns once the request has been sent.
  g_application_run(app, 0, nullptr);
  print_line(fmt::format("{} is already running: its window was brought forward", product));
  return true;
}

void GtkApp::activate() {
  // A later activation is a second start of the program, handed over to this instance.
  if (WebWindow* main = main_page_ != 0 ? find_page(main_page_) : nullptr) {
    gtk_window_present(GTK_WINDOW(main->window));
    return;
  }
  if (GdkPixbuf* icon = pixbuf_from(context_.default_window_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  g_mkdir_with_parents(data_dir_.c_str(), 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (data_dir_ + "/webview").c_str(), "base-cache-directory",
      (cache_dir_ + "/webview").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  refuse_downloads(web_context_);

  // Secure and CORS-enabled, so pages of the scheme are a secure context with the origin
  // "app://localhost": module scripts load, local storage persists and the clipboard works.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
  webkit_web_context_register_uri_scheme(web_context_, app_scheme, serve_app_scheme, this, nullptr);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // A relative address in the configuration is a page of the program; an absolute one, even
  // on the program's own scheme, is an outside page and never gets there.
  for (const WindowSettings& settings : context_.config.windows) {
    if (settings.create)
      build_window(settings, settings.url.find("://") == std::string::npos ? PageKind::Program : PageKind::Outside);
  }
}

WebWindow* GtkApp::build_window(const WindowSettings& settings, PageKind kind) {
  auto owned = std::make_unique<WebWindow>();
  WebWindow* window = owned.get();
  window->app = this;
  window->page = next_page_++;
  window->label = settings.label;
  const bool automated = options_.automation && main_page_ == 0;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const gchar* allow[] = {"app://localhost/*", nullptr};
  const std::string source(bridge_script());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(ipc_message_handler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), window);

  WebKitSettings* web_settings = new_web_view_settings(settings.scripts_enabled);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, "settings", web_settings,
                                            "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  g_object_unref(web_settings);
  g_object_unref(content);
  window->view = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), window);

  GtkWidget* native = gtk_application_window_new(application_);
  window->window = native;
  GtkWindow* gtk_window = GTK_WINDOW(native);
  gtk_window_set_title(gtk_window, settings.title.c_str());
  gtk_window_set_default_size(gtk_window, static_cast<int>(settings.width), static_cast<int>(settings.height));
  gtk_window_set_resizable(gtk_window, settings.resizable);
  gtk_window_set_decorated(gtk_window, settings.decorations);
  gtk_window_set_deletable(gtk_window, settings.closable);
  gtk_window_set_keep_above(gtk_window, settings.always_on_top);
  gtk_window_set_focus_on_map(gtk_window, settings.focus);
  gtk_window_set_role(gtk_window, settings.label.c_str());
  if (settings.maximized) gtk_window_maximize(gtk_window);
  if (settings.fullscreen) gtk_window_fullscreen(gtk_window);
  if (settings.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  install_page_policy(view, kind);
  window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(window->box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(native), window->box);
  gtk_widget_show(window->box);
  g_signal_connect(native, "destroy", G_CALLBACK(on_window_destroy), window);

  windows_.emplace(window->page, std::move(owned));
  if (main_page_ == 0) main_page_ = window->page;

  webkit_web_view_load_uri(view, page_address(settings.url, kind).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (settings.visible) gtk_widget_show(native);
  return window;
}

WebWindow* GtkApp::find_window(std::string_view label) {
  for (auto& [page, window] : windows_) {
    if (window->label == label) return window.get();
  }
  return nullptr;
}

WebWindow* GtkApp::find_page(std::uint64_t page) {
  auto it = windows_.find(page);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkApp::close_window(std::string_view label) {
  WebWindow* window = find_window(label);
  if (window == nullptr) return false;
  gtk_widget_destroy(window->window);
  return true;
}

void GtkApp::window_destroyed(WebWindow& window) {
  auto it = windows_.find(window.page);
  if (it == windows_.end()) return;
  std::unique_ptr<WebWindow> owned = std::move(it->second);
  windows_.erase(it);
  // The view may outlive its window for a moment (a driver can hold it); no signal may reach
  // the record after this.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(owned->view), owned.get());
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  if (main_page_ == owned->page) main_page_ = 0;
  shared_->outbox.listeners().forget_page(owned->page);
  for (auto& hook : owned->on_destroyed) hook();
}

WebKitWebView* GtkApp::automation_web_view() {
  WebWindow* main = find_page(main_page_);
  return main != nullptr ? main->view : nullptr;
}

void GtkApp::page_committed(WebWindow& window, std::string url) {
  // A page is committed once its web process runs; a view that got a new one (after a crash,
  // or for another site) commits again.
  lower_child_processes(web_process_name, web_process_niceness);
  window.committed_url = std::move(url);
  window.local = std::string_view(window.committed_url).starts_with(app_origin_prefix);
  ++window.generation;
  window.delivery.reset();
  shared_->outbox.listeners().forget_page(window.page);
}

void GtkApp::handle_message(WebWindow& window, std::string_view text, const std::function<void(Status)>& ack) {
  auto message = parse_ipc_message(text);
  if (!message) return ack(fail(message.error()));
  CallOrigin origin{window.label, window.label, window.local, window.committed_url, window.page};
  // A page that is not the program's own has no bridge and gets no answer through it, so its
  // refusal goes back on the message's own reply.
  if (!origin.local) return ack(fail(command_not_allowed(message->name)));
  ack({});

  auto shared = shared_;
  IpcCall call;
  call.name = std::move(message->name);
  call.args = std::move(message->args);
  call.window_label = window.label;
  // An answer is not held for the frame: a page that waits for it gets it on the next turn of
  // the main loop, even while a spaced delivery of events is pending.
  call.respond = [shared, page = window.page, generation = window.generation, id = message->id](Answer answer) {
    shared->outbox.push_answer(page, generation, id, answer);
    if (GtkApp* app = shared->app.load()) app->schedule_drain();
  };
  route_ipc_call(std::move(call), origin, plugins_, *plugin_env_, handler_);
}

WindowHost* GtkApp::windows() { return window_host_.get(); }

// Any thread. An event no page listens to is neither written out nor queued.
void GtkApp::emit(std::string_view event, boost::json::value payload) {
  if (shared_->outbox.offer_event(event, payload)) schedule_pacer();
}

void GtkApp::emit_text(std::string_view event, std::string_view text) {
  if (shared_->outbox.offer_text_event(event, text)) schedule_pacer();
}

void GtkApp::emit_snapshot(std::string_view event, boost::json::value payload) {
  if (shared_->outbox.offer_snapshot(event, payload)) schedule_pacer();
}

void GtkApp::emit_text_snapshot(std::string_view event, std::string_view snapshot, std::string_view text) {
  if (shared_->outbox.offer_text_snapshot(event, snapshot, text)) schedule_pacer();
}

bool GtkApp::wants(std::string_view event) const { return shared_->outbox.listeners().any(event); }

void GtkApp::add_listener(std::uint64_t page, std::string_view event, std::uint64_t handler) {
  shared_->outbox.listeners().add(page, event, handler);
}

void GtkApp::remove_listener(std::uint64_t page, std::string_view event, std::uint64_t handler) {
  shared_->outbox.listeners().remove(page, event, handler);
}

namespace {

// A main-loop source that holds its own reference to the shared part, so that one which runs
// after the application has gone finds the pointer cleared and does nothing.
using SourceStep = gboolean (*)(GtkApp& app);

struct SourceData {
  std::shared_ptr<GtkApp::Shared> shared;
  SourceStep step;
};

gboolean run_source(gpointer data) {
  auto* source = static_cast<SourceData*>(data);
  GtkApp* app = source->shared->app.load();
  return app != nullptr ? source->step(*app) : G_SOURCE_REMOVE;
}

void release_source(gpointer data) { delete static_cast<SourceData*>(data); }

void add_source(const std::shared_ptr<GtkApp::Shared>& shared, guint wait_ms, SourceStep step) {
  auto* data = new SourceData{shared, step};
  if (wait_ms == 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_source, data, release_source);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, wait_ms, run_source, data, release_source);
  }
}

constexpr auto delivery_period_ms =
    static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(delivery_period).count());

}  // namespace

// Any thread, once per burst of events. After a quiet moment the first drain comes at once.
void GtkApp::schedule_pacer() {
  const std::int64_t wait_ns = shared_->last_drain.load() + delivery_period.count() - steady_now_ns();
  const auto wait_ms = wait_ns <= 0 ? 0u : static_cast<guint>((wait_ns + 999999) / 1000000);
  add_source(shared_, wait_ms, [](GtkApp& app) -> gboolean {
    app.start_pacing();
    return G_SOURCE_REMOVE;
  });
}

// The main loop's own timer takes over from the first drain, so that the threads that emit
// wake the main loop once per burst rather than once per drain: a thread woken by another
// tends to be run on that one's processor, and there it would hold up the show's traffic.
void GtkApp::start_pacing() {
  if (!drain_paced()) return;
  add_source(shared_, delivery_period_ms,
             [](GtkApp& app) -> gboolean { return app.drain_paced() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; });
}

void GtkApp::schedule_drain() {
  add_source(shared_, 0, [](GtkApp& app) -> gboolean {
    app.drain_outbox();
    return G_SOURCE_REMOVE;
  });
}

void GtkApp::drain_outbox() { deliver(shared_->outbox.drain()); }

bool GtkApp::drain_paced() {
  std::vector<OutboxItem> items = shared_->outbox.drain_paced();
  if (items.empty()) return false;
  deliver(std::move(items));
  return true;
}

void GtkApp::deliver(std::vector<OutboxItem> items) {
  shared_->last_drain = steady_now_ns();
  std::vector<WebWindow*> local;
  for (auto& [page, window] : windows_) {
    if (window->local) local.push_back(window.get());
  }
  if (const std::uint64_t dropped = shared_->outbox.take_dropped(); dropped > 0) {
    drop_report_.add(dropped);
    for (WebWindow* window : local) window->delivery.count_dropped(dropped);
  }
  for (OutboxItem& item : items) {
    if (!item.is_answer()) {
      // Each page gets its own copy but the last, which takes the item itself.
      for (std::size_t i = 0; i < local.size(); ++i) {
        local[i]->delivery.append(i + 1 == local.size() ? std::move(item) : OutboxItem(item));
      }
      continue;
    }
    WebWindow* window = find_page(item.page);
    if (window != nullptr && window->local && window->generation == item.generation) {
      window->delivery.append(std::move(item));
    }
  }
  for (WebWindow* window : local) drop_report_.add(window->delivery.take_dropped_here());
  say_drops();
  for (auto& [page, window] : windows_) send_pending(*window);
}

void GtkApp::say_drops() {
  if (drop_line_due_) return;
  std::chrono::nanoseconds wait{};
  if (auto line = drop_report_.take_line(std::chrono::nanoseconds(steady_now_ns()), wait)) eprint_line(*line);
  if (wait <= std::chrono::nanoseconds::zero()) return;
  drop_line_due_ = true;
  const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  add_source(shared_, static_cast<guint>(wait_ms), [](GtkApp& app) -> gboolean {
    app.drop_line_due_ = false;
    app.say_drops();
    return G_SOURCE_REMOVE;
  });
}

namespace {

struct EvaluationTag {
  std::shared_ptr<GtkApp::Shared> shared;
  std::uint64_t page;
};

}  // namespace

void GtkApp::send_pending(WebWindow& window) {
  auto script = window.delivery.take_script();
  if (!script) return;
  auto* tag = new EvaluationTag{shared_, window.page};
  webkit_web_view_evaluate_javascript(
      window.view, script->data(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvaluationTag> tag(static_cast<EvaluationTag*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A page that is reloading or navigating away rejects the script; what it held was for
        // the old document.
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        if (GtkApp* app = tag->shared->app.load()) app->evaluation_finished(tag->page);
      },
      tag);
}

void GtkApp::evaluation_finished(std::uint64_t page) {
  WebWindow* window = find_page(page);
  if (window == nullptr) return;
  window->delivery.finished();
  send_pending(*window);
}

Status AppBuilder::build_and_run(AppContext context, RunOptions options) {
  GtkApp app(std::move(context), plugins_, std::move(state_), std::move(invoke_handler_), options,
             std::move(stream_events_));
  return app.run();
}

}  // namespace pellix
