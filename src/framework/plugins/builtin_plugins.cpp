#include "framework/plugins/builtin_plugins.hpp"

#include <memory>
#include <string>

#include "framework/app_handle.hpp"
#include "framework/call_args.hpp"
#include "framework/ipc.hpp"
#include "framework/plugins/menu.hpp"
#include "framework/plugins/store.hpp"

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

void register_store_plugin(PluginRegistry& plugins) {
  auto store = std::make_shared<StorePlugin>(std::make_shared<ResourceTable>());
  for (std::string_view command : StorePlugin::commands()) {
    plugins.add("store", command, [store, command](IpcCall& call, const CallOrigin&, PluginEnv& env) {
      store->call(command, call, env.data_dir);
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
