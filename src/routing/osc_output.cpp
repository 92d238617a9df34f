#include "routing/osc_output.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/codec/base64.hpp"
#include "routing/ws_server.hpp"

namespace pellix {

// ---- sending ----

OscSettings::OscSettings(std::string ip_text, std::string port_text, bool conform)
    : ip(make_cell<std::string>(std::move(ip_text))),
      port(make_cell<std::string>(std::move(port_text))),
      conform_args_to_float(make_cell<bool>(conform)),
      socket(make_cell<std::optional<UdpSocket>>()) {}

Status OscSettings::send(std::span<const std::uint8_t> packet) const {
  // Held until the datagram is with the system: senders on other threads queue here.
  auto bound = socket->lock();
  if (!bound->has_value()) {
    auto made = UdpSocket::bind_any_ipv4();
    if (!made) return fail(fmt::format("Failed to bind UDP socket: {}", made.error()));
    bound->emplace(std::move(*made));
  }
  // Copied afresh for every send, one lock at a time, so a concurrent set_osc_settings
  // applies from the next datagram on.
  const std::string host = *ip->lock();
  const std::string port_text = *port->lock();
  if (auto sent = (*bound)->send_to(host, port_text, packet); !sent)
    return fail(fmt::format("Failed to send UDP: {}", sent.error()));
  return {};
}

Status send_and_broadcast(const OscSettings& osc, const SharedCell<WsServer>& ws_server,
                          std::span<const std::uint8_t> packet) {
  if (auto sent = osc.send(packet); !sent) return sent;
  if (!ws_server->lock()->has_receivers()) return {};
  // Built once for every client, outside the lock.
  auto text = std::make_shared<const std::string>(base64_encode(packet));
  ws_server->lock()->broadcast(std::move(text));
  return {};
}

PacketSender make_send_and_broadcast(OscSettings osc, SharedCell<WsServer> ws_server) {
  return [osc = std::move(osc), ws_server = std::move(ws_server)](std::span<const std::uint8_t> packet) {
    return send_and_broadcast(osc, ws_server, packet);
  };
}

}  // namespace pellix
