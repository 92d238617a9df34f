#include "framework/builtin_plugins.hpp"

#include "commands/args.hpp"
#include "framework/ipc.hpp"
#include "framework/plugins/framework_plugins.hpp"

namespace pellix {

void register_event_plugin(PluginRegistry& plugins) {
  // Every event goes to every page that has the bridge, and the bridge keeps its own
  // listeners; these calls only give the registration its ordered answer and its
  // permission check.
  plugins.add("event", "listen", [](IpcCall& call, const CallOrigin&, PluginEnv&) {
    auto event = args::text(call, "event");
    if (!event) return call.respond(fail(event.error()));
    auto handler = args::u64(call, "handler");
    if (!handler) return call.respond(fail(handler.error()));
    call.respond(boost::json::value(*handler));
  });
  plugins.add("event", "unlisten", [](IpcCall& call, const CallOrigin&, PluginEnv&) {
    auto event = args::text(call, "event");
    if (!event) return call.respond(fail(event.error()));
    auto id = args::u64(call, "eventId");
    if (!id) return call.respond(fail(id.error()));
    call.respond(boost::json::value(nullptr));
  });
}

void register_store_plugin(PluginRegistry& plugins) { add_store_commands(plugins); }

}  // namespace pellix
