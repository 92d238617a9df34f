#pragma once
// OSC output over UDP. Every OSC packet the program sends leaves through OscSettings::send;
// the argument conversions and texts are in routing/osc_args.hpp.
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

#include "platform/async/cell.hpp"
#include "platform/net/udp_socket.hpp"
#include "platform/result.hpp"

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
  // Bound by open_socket() at start-up (or else on the first send), then kept for every
  // later send whatever the target.
  SharedCell<std::optional<UdpSocket>> socket;

  // Binds the socket unless it is bound already, so that no send needs a new file: where
  // the files run short, a send must not be the one that fails. Error: "Failed to bind UDP
  // socket: {}".
  Status open_socket() const;

  // Sends packet as one datagram to the current target. Errors: "Failed to bind UDP socket: {}"
  // (the socket was not open yet; the next send tries to bind again) or "Failed to send UDP: {}".
  Status send(std::span<const std::uint8_t> packet) const;
  // send() for each packet in order, the target read once for all of them; results[i] (as
  // many as there are packets) gets packet i's outcome with send()'s texts.
  void send_each(std::span<const std::span<const std::uint8_t>> packets, std::span<Status> results) const;
};

// What the rate limiter holds to send packets: results[i] gets packet i's outcome.
using PacketSender = std::function<void(std::span<const std::span<const std::uint8_t>>, std::span<Status>)>;

// OscSettings::send, then on success the packet's Base64 text to every local WebSocket
// client (none connected is no failure). The send's error is returned unchanged.
Status send_and_broadcast(const OscSettings& osc, const SharedCell<WsServer>& ws_server,
                          std::span<const std::uint8_t> packet);

// send_and_broadcast for each packet, the datagrams sent with OscSettings::send_each.
void send_each_and_broadcast(const OscSettings& osc, const SharedCell<WsServer>& ws_server,
                             std::span<const std::span<const std::uint8_t>> packets, std::span<Status> results);

// send_each_and_broadcast over copies of the two cells' references.
PacketSender make_send_and_broadcast(OscSettings osc, SharedCell<WsServer> ws_server);

}  // namespace pellix
