#pragma once
// The native side of the page bridge, free of GTK: reading a page's call message, the
// plugin registry, and routing each call to a plugin or to the invoke handler. The page
// origin is decided by the framework from the web view, never taken from the message.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "framework/ipc_call.hpp"
#include "platform/result.hpp"

namespace pellix {

class AppHandle;
class Runtime;
struct AppConfig;

// Where a call comes from.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  bool local = false;  // the page is served from the program's own scheme
  std::string url;     // the page's address as the web view committed it
  std::uint64_t page = 0;  // the framework's id of the page, for its listener registrations
};

// One call as the page's bridge sends it: {"id": n, "cmd": "name", "args": {...}}.
struct IpcMessage {
  std::uint64_t id = 0;
  std::string name;
  boost::json::object args;
};

Result<IpcMessage> parse_ipc_message(std::string_view text);

// What a plugin command may use besides its call.
struct PluginEnv {
  AppHandle& app;
  Runtime& runtime;
  const AppConfig& config;
  const std::string& data_dir;  // the program's own data folder
};

// A plugin command answers its call exactly once, through call.respond, from any thread.
using PluginCommand = std::function<void(IpcCall& call, const CallOrigin& origin, PluginEnv& env)>;

// Decides whether a page may call a plugin command ("plugin:name|command"); an error answers
// the call with its text and the command does not run.
using PermissionCheck = std::function<Status(std::string_view command, const CallOrigin& origin)>;

// Handles a call that is not addressed to a plugin; false when the name is unknown, in which
// case the call is still unanswered.
using InvokeHandler = std::function<bool(IpcCall& call)>;

class PluginRegistry {
 public:
  void add(std::string_view plugin, std::string_view command, PluginCommand body);
  // Registers a plugin without commands yet, so that it counts as present.
  void add_plugin(std::string_view plugin);
  bool has_plugin(std::string_view plugin) const;
  const PluginCommand* find(std::string_view plugin, std::string_view command) const;

  // Without a check every plugin command is allowed to the program's own pages.
  void set_permission_check(PermissionCheck check) { permission_check_ = std::move(check); }
  const PermissionCheck& permission_check() const { return permission_check_; }

 private:
  std::map<std::string, std::map<std::string, PluginCommand, std::less<>>, std::less<>> plugins_;
  PermissionCheck permission_check_;
};

// The refusal of a call the page may not make.
std::string command_not_allowed(std::string_view name);

// Answers or hands on one call: a page not served by the program is refused everything;
// "plugin:name|command" goes through the permission check to the plugin; any other name to
// the invoke handler; a name nobody handles is answered with command_not_found.
void route_ipc_call(IpcCall call, const CallOrigin& origin, const PluginRegistry& plugins, PluginEnv& env,
                    const InvokeHandler& handler);

}  // namespace pellix
