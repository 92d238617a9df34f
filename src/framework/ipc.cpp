/*
 * Turns the text of a page's call into an IpcMessage, and takes an IpcCall to the one place that
 * answers it. Parsing checks only the shape of the message; whether the name exists is found out
 * in routing. Routing tests the page's origin, then the permission check for plugin names, then
 * the registry, and each refusal answers through respond and returns at once, so that no second
 * answer follows. The registry takes no lock, so fill it before calls are routed on another
 * thread.
 */
#include "framework/ipc.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "platform/json/json_reader.hpp"

namespace pellix {

namespace json = boost::json;

Result<IpcMessage> parse_ipc_message(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec, {}, json_parse_options());
  if (ec) return fail(fmt::format("invalid IPC message: {}", ec.message()));
  if (!root.is_object()) return fail("invalid IPC message: expected an object");
  const json::object& object = root.get_object();

  IpcMessage message;
  const json::value* id = object.if_contains("id");
  // Boost.JSON keeps an integer as int64 when it fits and as uint64 only above that range, so 7
  // takes the second branch and 9223372036854775808 the first. An id of -1, 7.0 or "7" is refused.
  if (id != nullptr && id->is_uint64()) {
    message.id = id->get_uint64();
  } else if (id != nullptr && id->is_int64() && id->get_int64() >= 0) {
    message.id = static_cast<std::uint64_t>(id->get_int64());
  } else {
    return fail("invalid IPC message: \"id\" must be a non-negative integer");
  }
  const json::value* cmd = object.if_contains("cmd");
  if (cmd == nullptr || !cmd->is_string()) return fail("invalid IPC message: \"cmd\" must be a string");
  message.name = std::string(cmd->get_string());
  if (const json::value* args = object.if_contains("args"); args != nullptr && !args->is_null()) {
    if (!args->is_object()) return fail("invalid IPC message: \"args\" must be an object");
    message.args = args->get_object();
  }
  return message;
}

// Adding the same pair again replaces the earlier body.
void PluginRegistry::add(std::string_view plugin, std::string_view command, PluginCommand body) {
  plugins_[std::string(plugin)][std::string(command)] = std::move(body);
}

void PluginRegistry::add_plugin(std::string_view plugin) { plugins_.try_emplace(std::string(plugin)); }

bool PluginRegistry::has_plugin(std::string_view plugin) const { return plugins_.find(plugin) != plugins_.end(); }

const PluginCommand* PluginRegistry::find(std::string_view plugin, std::string_view command) const {
  auto p = plugins_.find(plugin);
  if (p == plugins_.end()) return nullptr;
  auto c = p->second.find(command);
  return c == p->second.end() ? nullptr : &c->second;
}

std::string command_not_allowed(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

void route_plugin_call(IpcCall& call, const CallOrigin& origin, const PluginRegistry& plugins, PluginEnv& env) {
  // The check comes first: a name outside the table ("plugin:store", with no command) is
  // refused like any other command the page may not call.
  if (const PermissionCheck& check = plugins.permission_check(); check) {
    if (Status allowed = check(call.name, origin); !allowed) {
      call.respond(fail(allowed.error()));
      return;
    }
  }
  std::string_view key = std::string_view(call.name).substr(plugin_prefix.size());
  // The first bar splits the key: "plugin:store|get" gives "store" and "get", while "plugin:a|b|c"
  // gives "a" and "b|c".
  auto bar = key.find('|');
  if (bar == std::string_view::npos) {
    call.respond(fail(command_not_found(call.name)));
    return;
  }
  const PluginCommand* body = plugins.find(key.substr(0, bar), key.substr(bar + 1));
  if (body == nullptr) {
    call.respond(fail(command_not_found(call.name)));
    return;
  }
  (*body)(call, origin, env);
}

}  // namespace

void route_ipc_call(IpcCall call, const CallOrigin& origin, const PluginRegistry& plugins, PluginEnv& env,
                    const InvokeHandler& handler) {
  // Only the program's own pages get the bridge; anything else that reaches the message
  // handler (a remote page calling it by hand) is refused before any name is looked at.
  if (!origin.local) {
    call.respond(fail(command_not_allowed(call.name)));
    return;
  }
  if (std::string_view(call.name).starts_with(plugin_prefix)) {
    route_plugin_call(call, origin, plugins, env);
    return;
  }
  // A handler that returns true has taken over the answer, so nothing is sent here. One that
  // returns false must leave respond usable, because it is called next.
  if (!handler || !handler(call)) call.respond(fail(command_not_found(call.name)));
}

}  // namespace pellix
