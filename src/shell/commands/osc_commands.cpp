// send_osc and set_osc_settings: the interface's direct access to the OSC output.
#include "shell/commands/osc_commands.hpp"

#include <limits>

#include <fmt/format.h>

#include "framework/app_handle.hpp"
#include "framework/call_args.hpp"
#include "platform/json/json_reader.hpp"
#include "routing/osc_args.hpp"
#include "routing/osc_output.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"

namespace pellix {

namespace json = boost::json;

// The JSON kind picks the variant, so a number written as 5 and one written as 5.0 reach different
// branches: the first becomes an Int, the second a Float. Null, arrays and objects fall to the
// default and are refused.
Result<OscArg> read_osc_arg(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64: {
      const std::int64_t n = value.get_int64();
      // Both bounds are inclusive: 2147483647 stays an Int, while 2147483648 falls through to the
      // Float below. The check has to come before the narrowing cast, which would otherwise change
      // the value.
      if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
        return OscArg{osc::Arg{static_cast<std::int32_t>(n)}};
      return OscArg{osc::Arg{static_cast<float>(n)}};
    }
    // Boost.JSON's parser uses this kind only for integers too large for int64, so no 32-bit range
    // check is needed here.
    case json::kind::uint64: return OscArg{osc::Arg{static_cast<float>(value.get_uint64())}};
    case json::kind::double_: return OscArg{osc::Arg{round_to_float(value.get_double())}};
    case json::kind::string: return OscArg{osc::Arg{std::string(value.get_string())}};
    case json::kind::bool_: return OscArg{osc::Arg{value.get_bool()}};
    default: return fail("data did not match any variant of untagged enum OscArg");
  }
}

Result<std::vector<osc::Arg>> read_osc_args(const json::value& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<osc::Arg> args;
  args.reserve(value.get_array().size());
  for (const json::value& item : value.get_array()) {
    auto arg = read_osc_arg(item);
    // The first refused item ends the whole read with its error, and the arguments gathered so far
    // are dropped. An empty array is accepted and gives an empty list.
    if (!arg) return fail(arg.error());
    args.push_back(std::move(arg->arg));
  }
  return args;
}

namespace {

Answer send_osc(const IpcCall& call, CommandContext& ctx) {
  auto address = args::text(call, "address");
  if (!address) return fail(address.error());
  auto osc_args = args::read<std::vector<osc::Arg>>(call, "args", read_osc_args);
  if (!osc_args) return fail(osc_args.error());

  // The address and arguments are moved from here on; later steps read them only through the
  // message, which serves both the packet and the text.
  const osc::Message message{std::move(*address), std::move(*osc_args)};
  auto packet = osc::encode(message);
  if (!packet) return fail(fmt::format("Failed to encode OSC: {}", packet.error()));
  // Straight to the target: no rate limiter and no conform-to-float here.
  if (auto sent = send_and_broadcast(ctx.osc, ctx.state.ws_server, *packet); !sent)
    return fail(fmt::format("Failed to send OSC via UDP: {}", sent.error()));

  // Reached only after a successful send, so a failed one emits no event. The event and the answer
  // share this text.
  const std::string text = osc_message_text(message);
  ctx.app.emit_text("outgoing-osc", text);
  return json::value(json::string(fmt::format("Sent OSC: {}", text)));
}

// All three arguments are read before the first lock is taken, so a missing or mistyped one
// returns its error with the settings untouched.
Answer set_osc_settings(const IpcCall& call, CommandContext& ctx) {
  auto ip = args::text(call, "ip");
  if (!ip) return fail(ip.error());
  auto port = args::text(call, "port");
  if (!port) return fail(port.error());
  auto conform = args::flag(call, "conformArgsToFloat");
  if (!conform) return fail(conform.error());

  // Held together, in this order, so that no reader sees half a change; never `socket`.
  auto ip_cell = ctx.osc.ip->lock();
  auto port_cell = ctx.osc.port->lock();
  auto conform_cell = ctx.osc.conform_args_to_float->lock();
  *ip_cell = std::move(*ip);
  *port_cell = std::move(*port);
  *conform_cell = *conform;
  // Reads the cells, since the local strings have been moved from, and does so while the locks are
  // still held, so the answer shows exactly what this call stored.
  return json::value(json::string(fmt::format("OSC to {}: {}: {}", *ip_cell, *port_cell, *conform_cell)));
}

}  // namespace

void register_osc_commands(CommandTable& table) {
  table.add_inline("send_osc", send_osc);
  table.add_inline("set_osc_settings", set_osc_settings);
}

}  // namespace pellix
