// The cloud session and rate-limiter commands. Every body but a refused
// set_rate_limiter_config holds the `connection` cell's lock until its answer is ready.
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "framework/app_handle.hpp"
#include "framework/call_args.hpp"
#include "platform/async/runtime.hpp"
#include "routing/websocket_connection.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"

namespace pellix {

namespace json = boost::json;

namespace {

// A session that is connecting or connected is left alone. One in "error" or
// "disconnected" is ended as ws_disconnect ends one and replaced by a new session with the
// new URL and token; the check and the store are one hold of the lock.
void start_session(CommandContext& ctx, std::string socket_url, std::string token) {
  auto connection = ctx.state.connection->lock();
  if (connection->has_value()) {
    const ConnectionState state = (*connection)->get_state();
    if (state == ConnectionState::Connecting || state == ConnectionState::Connected) return;
    (*connection)->disconnect();
    connection->reset();
  }
  RateLimiterConfig config = *ctx.state.rate_limiter_config->lock();
  // The session and its limiter live on the hot path's own thread; the datagrams of a backlog
  // leave from the sending lane.
  connection->emplace(ctx.app, ctx.runtime.hot_path(), ctx.runtime.send_lane(), ctx.osc, ctx.state.ws_server,
                      std::move(config));
  (*connection)->connect(std::move(socket_url), std::move(token));
}

boost::asio::awaitable<Answer> ws_connect(const IpcCall& call, CommandContext& ctx) {
  auto socket_url = args::text(call, "socketUrl");
  if (!socket_url) co_return fail(socket_url.error());
  auto token = args::text(call, "qeToken");
  if (!token) co_return fail(token.error());
  start_session(ctx, std::move(*socket_url), std::move(*token));
  co_return json::value(nullptr);
}

Answer ws_get_state(const IpcCall&, CommandContext& ctx) {
  auto connection = ctx.state.connection->lock();
  if (!connection->has_value()) return write_connection_state(ConnectionState::Disconnected);
  return write_connection_state((*connection)->get_state());
}

Answer ws_disconnect(const IpcCall&, CommandContext& ctx) {
  auto connection = ctx.state.connection->lock();
  if (connection->has_value()) {
    (*connection)->disconnect();
    connection->reset();
  }
  return json::value(nullptr);
}

Answer ws_send_to_layout(const IpcCall& call, CommandContext& ctx) {
  auto message = args::text(call, "message");
  if (!message) return fail(message.error());
  auto connection = ctx.state.connection->lock();
  if (!connection->has_value()) return fail("Not connected to layout");
  if (auto sent = (*connection)->send(*message); !sent)
    return fail(fmt::format("Failed to send message to layout: {}", sent.error()));
  return json::string(fmt::format("Sent to layout: {}", *message));
}

// The configuration outlives sessions: AppState keeps the last one set, with or without a
// session, and every new session starts with it.
Answer get_rate_limiter_config(const IpcCall&, CommandContext& ctx) {
  auto connection = ctx.state.connection->lock();
  return write_rate_limiter_config(*ctx.state.rate_limiter_config->lock());
}

Answer set_rate_limiter_config(const IpcCall& call, CommandContext& ctx) {
  auto strategy_arg = args::text(call, "strategy");
  if (!strategy_arg) return fail(strategy_arg.error());
  auto rate_ms = args::u64(call, "rateMs");
  if (!rate_ms) return fail(rate_ms.error());
  auto max_queue_size = args::u64(call, "maxQueueSize");
  if (!max_queue_size) return fail(max_queue_size.error());
  auto mappings = args::text_pairs(call, "messageTypeMappings");
  if (!mappings) return fail(mappings.error());

  auto strategy = parse_strategy(*strategy_arg);
  if (!strategy) return fail(fmt::format("Unknown strategy: {}", *strategy_arg));
  RateLimiterConfig config{*strategy, *rate_ms, *max_queue_size, {}};
  for (auto& [address, type_text] : *mappings) {
    // A pair with another type is skipped; a later pair for an address wins.
    if (auto type = parse_message_type(type_text)) config.message_type_map.insert_or_assign(std::move(address), *type);
  }

  auto connection = ctx.state.connection->lock();
  *ctx.state.rate_limiter_config->lock() = config;
  if (connection->has_value()) (*connection)->set_rate_limiter_config(config);
  return json::string(fmt::format("Rate limiter config updated: {}, {}ms, max {}", strategy_display_name(*strategy),
                                  config.rate_ms, config.max_queue_size));
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.add_task("ws_connect", ws_connect);
  table.add_inline("ws_get_state", ws_get_state);
  table.add_inline("ws_disconnect", ws_disconnect);
  table.add_inline("ws_send_to_layout", ws_send_to_layout);
  table.add_inline("get_rate_limiter_config", get_rate_limiter_config);
  table.add_inline("set_rate_limiter_config", set_rate_limiter_config);
}

}  // namespace pellix
