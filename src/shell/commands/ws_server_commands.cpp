#include <boost/asio/awaitable.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "framework/call_args.hpp"
#include "platform/async/runtime.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"

namespace pellix {

namespace {

// Binding happens before the answer, so a port that cannot be bound is the command's error.
// The cell stays locked only for the start itself, which never awaits.
boost::asio::awaitable<Answer> ws_server_start(const IpcCall& call, CommandContext& ctx) {
  auto port = args::u16(call, "port");
  if (!port) co_return fail(port.error());
  Status started = ctx.state.ws_server->lock()->start(*port, ctx.runtime.executor());
  if (!started) co_return fail(started.error());
  co_return boost::json::value(fmt::format("WebSocket server started on port {}", *port));
}

Answer ws_server_stop(const IpcCall&, CommandContext& ctx) {
  ctx.state.ws_server->lock()->stop();
  return boost::json::value("WebSocket server stopped");
}

Answer ws_server_status(const IpcCall&, CommandContext& ctx) {
  return boost::json::value(to_json(ctx.state.ws_server->lock()->status()));
}

}  // namespace

void register_ws_server_commands(CommandTable& table) {
  table.add_task("ws_server_start", ws_server_start);
  table.add_inline("ws_server_stop", ws_server_stop);
  table.add_inline("ws_server_status", ws_server_status);
}

}  // namespace pellix
