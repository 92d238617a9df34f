#pragma once
// OSC output over UDP with argument conversion. Every OSC packet the program sends leaves
// through OscSettings::send.
//
// Lock order of the output: a send holds `socket` for its whole length and takes `ip`, then
// `port`, one at a time inside it; set_osc_settings holds `ip`, `port` and
// `conform_args_to_float` together in that order and never `socket`; a sender that
// broadcasts takes AppState's `ws_server` only after the send has released all of these.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "platform/cell.hpp"
#include "platform/osc_codec.hpp"
#include "platform/result.hpp"
#include "platform/udp_socket.hpp"

namespace pellix {

class WsServer;

// The OSC output settings. Copies share the four cells: the managed value, the cloud
// session, each rate limiter and each HTTP poller task see the same target, flag and socket.
class OscSettings {
 public:
  OscSettings(std::string ip, std::string port, bool conform_args_to_float);
  // The start-up values: 127.0.0.1, port 9000, no conversion to floats.
  OscSettings() : OscSettings("127.0.0.1", "9000", false) {}

  SharedCell<std::string> ip;
  SharedCell<std::string> port;
  SharedCell<bool> conform_args_to_float;
  // Bound on the first send, then kept for every later send whatever the target.
  SharedCell<std::optional<UdpSocket>> socket;

  // Sends packet as one datagram to the current target. Errors: "Failed to bind UDP socket: {}"
  // (the next send tries to bind again) or "Failed to send UDP: {}".
  Status send(std::span<const std::uint8_t> packet) const;
};

// What the rate limiter holds to send a packet.
using PacketSender = std::function<Status(std::span<const std::uint8_t>)>;

// OscSettings::send, then on success the packet's Base64 text to every local WebSocket
// client (none connected is no failure). The send's error is returned unchanged.
Status send_and_broadcast(const OscSettings& osc, const SharedCell<WsServer>& ws_server,
                          std::span<const std::uint8_t> packet);

// A PacketSender over copies of the two cells' references.
PacketSender make_send_and_broadcast(OscSettings osc, SharedCell<WsServer> ws_server);

// ---- argument conversions (pure functions) ----

// JSON value of one argument for the interface.
boost::json::value osc_arg_to_json(const osc::Arg& arg);
boost::json::array osc_args_to_json(std::span<const osc::Arg> args);

// Float form of one argument for the conform-to-float option; an Array stays an Array
// of converted elements.
osc::Arg osc_arg_to_float(const osc::Arg& arg);

// The nearest 32-bit float, an infinity beyond the float range; NaN stays NaN.
float round_to_float(double value);

// The argument list text: [Int(1), Float(0.5), String("x")].
std::string osc_arg_debug(std::span<const osc::Arg> args);
// The message text of log lines and "outgoing-osc": the address, one blank, the list text.
std::string osc_message_text(const osc::Message& message);

// Shortest digits that read back at the value's own width, at least one digit after the
// point, an exponent at 1e16 and above or below 1e-4; "NaN", "inf", "-inf".
std::string osc_float_text(float value);
std::string osc_float_text(double value);

// ---- the "incoming-osc" payload ----

struct IncomingOscPayload {
  std::string address;
  boost::json::array args;
};

// Compact JSON text {"address":...,"args":[...]}; the event carries it as a JSON string.
std::string write_incoming_osc_payload(const IncomingOscPayload& payload);
// The same text built straight from a decoded message.
std::string incoming_osc_payload_text(const osc::Message& message);

}  // namespace pellix
