#include "framework/plugins/builtin_plugins.hpp"

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/bind_executor.hpp>

#include "framework/app_handle.hpp"
#include "framework/call_args.hpp"
#include "framework/ipc.hpp"
#include "framework/plugins/menu.hpp"
#include "framework/plugins/store.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/runtime.hpp"

namespace pellix {

void register_event_plugin(PluginRegistry& plugins) {
  // The bridge keeps its own handlers and attaches one when this answer is delivered; the
  // framework learns from these calls which events any page listens to, and sends the pages
  // only those. The registration comes before the answer, so no event queued after the
  // answer is dropped for want of a listener.
  plugins.add("event", "listen", [](IpcCall& call, const CallOrigin& origin, PluginEnv& env) {
    auto event = args::text(call, "event");
    if (!event) return call.respond(fail(event.error()));
    auto handler = args::u64(call, "handler");
    if (!handler) return call.respond(fail(handler.error()));
    env.app.add_listener(origin.page, *event, *handler);
    call.respond(boost::json::value(*handler));
  });
  plugins.add("event", "unlisten", [](IpcCall& call, const CallOrigin& origin, PluginEnv& env) {
    auto event = args::text(call, "event");
    if (!event) return call.respond(fail(event.error()));
    auto id = args::u64(call, "eventId");
    if (!id) return call.respond(fail(id.error()));
    env.app.remove_listener(origin.page, *event, *id);
    call.respond(boost::json::value(nullptr));
  });
}

namespace {

// The page hears a store's notice as the event "store-notice". A save's notice comes from the
// store's writer thread, which may still be writing when the application has gone: it reaches
// the application through the async runtime, the way blocking work completes, and is dropped
// once the runtime has shut down. Each call's notice is said at most once.
StoreNotice page_notice(PluginEnv& env) {
  auto handler = boost::asio::bind_executor(
      env.runtime.executor(), [app = &env.app](std::string text) { app->emit_text("store-notice", text); });
  using Completion = detail::OffRuntimeCompletion<std::string, decltype(handler)>;
  struct Once {
    std::mutex mutex;
    std::optional<Completion> completion;
  };
  auto once = std::make_shared<Once>();
  once->completion.emplace(std::move(handler));
  return [once](const std::string& text) {
    std::lock_guard lock(once->mutex);
    if (!once->completion) return;
    once->completion->complete(text);
    once->completion.reset();
  };
}

}  // namespace

void register_store_plugin(PluginRegistry& plugins) {
  auto store = std::make_shared<StorePlugin>(std::make_shared<ResourceTable>());
  for (std::string_view command : StorePlugin::commands()) {
    plugins.add("store", command, [store, command](IpcCall& call, const CallOrigin&, PluginEnv& env) {
      const bool tells = command == "load" || command == "save";
      store->call(command, call, env.data_dir, tells ? page_notice(env) : StoreNotice{});
    });
  }
}

void register_menu_plugin(PluginRegistry& plugins) {
  auto menu = std::make_shared<MenuPlugin>(std::make_shared<ResourceTable>());
  for (std::string_view command : MenuPlugin::commands()) {
    plugins.add("menu", command, [menu, command](IpcCall& call, const CallOrigin&, PluginEnv& env) {
      WindowHost* windows = env.app.windows();
      if (windows == nullptr) return call.respond(fail("no window system"));
      call.respond(menu->call(command, call, *windows));
    });
  }
}

void install_permission_check(PluginRegistry& plugins, CommandPermissions permissions) {
  auto table = std::make_shared<const CommandPermissions>(std::move(permissions));
  plugins.set_permission_check([table](std::string_view command, const CallOrigin& origin) {
    return table->check(command, origin.window_label, origin.webview_label,
                        origin.local ? PageOrigin::Local : PageOrigin::Remote);
  });
}

}  // namespace pellix
