#include <algorithm>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "framework/app_handle.hpp"
#include "framework/call_args.hpp"
#include "platform/async/runtime.hpp"
#include "platform/system/credential_lane.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"
#include "tokens/tokens.hpp"

namespace pellix {

namespace {

constexpr std::string_view kNoToken = "No token available. Please connect first. ({})";
constexpr std::string_view kUnusableToken =
    "The stored token cannot be used: it holds control characters, which a request header cannot carry. "
    "Please connect again.";

// The HTTP layer refuses such header values; a token that holds one could never poll.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// Binding happens before the answer, so a port that cannot be bound is the command's error.
// The cell stays locked only for the start itself, which never awaits.
boost::asio::awaitable<Answer> osc_server_start(const IpcCall& call, CommandContext& ctx) {
  auto port = args::u16(call, "port");
  if (!port) co_return fail(port.error());
  Status started = ctx.state.osc_server->lock()->start(*port, ctx.app, ctx.runtime.listener());
  if (!started) co_return fail(started.error());
  co_return boost::json::value(fmt::format("OSC server started on port {}", *port));
}

Answer osc_server_stop(const IpcCall&, CommandContext& ctx) {
  ctx.state.osc_server->lock()->stop();
  return boost::json::value("OSC server stopped");
}

Answer osc_server_status(const IpcCall&, CommandContext& ctx) {
  return boost::json::value(to_json(ctx.state.osc_server->lock()->status()));
}

// The token is read from the credential store on the credential lane, before the cell is
// locked; a failed read leaves a running poller as it was.
boost::asio::awaitable<Answer> http_poller_start(const IpcCall& call, CommandContext& ctx) {
  auto url = args::text(call, "url");
  if (!url) co_return fail(url.error());
  auto interval_ms = args::u64(call, "intervalMs");
  if (!interval_ms) co_return fail(interval_ms.error());
  auto stored = co_await run_credential_call([] { return retrieve_qe_token(); });
  if (!stored) co_return fail(fmt::format(kNoToken, stored.error()));
  // A token is stored, so "no token" would mislead: the answer says what is wrong with it.
  if (has_control_character(stored->token)) co_return fail(std::string(kUnusableToken));
  ctx.state.http_poller->lock()->start(*url, *interval_ms, std::move(stored->token),
                                       PollerOutputs{ctx.app, ctx.osc, ctx.state.ws_server}, ctx.runtime.executor());
  co_return boost::json::value(fmt::format("HTTP poller started for {}", *url));
}

Answer http_poller_stop(const IpcCall&, CommandContext& ctx) {
  ctx.state.http_poller->lock()->stop();
  return boost::json::value("HTTP poller stopped");
}

Answer http_poller_status(const IpcCall&, CommandContext& ctx) {
  return boost::json::value(to_json(ctx.state.http_poller->lock()->status()));
}

}  // namespace

void register_endpoint_commands(CommandTable& table) {
  table.add_task("osc_server_start", osc_server_start);
  table.add_inline("osc_server_stop", osc_server_stop);
  table.add_inline("osc_server_status", osc_server_status);
  table.add_task("http_poller_start", http_poller_start);
  table.add_inline("http_poller_stop", http_poller_stop);
  table.add_inline("http_poller_status", http_poller_status);
}

}  // namespace pellix
