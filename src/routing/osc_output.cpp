/*
 * Sends OSC packets through one shared UDP socket and passes those that were sent on to the
 * WebSocket clients as Base64 text. The single-packet functions wrap the batch ones, so binding,
 * error texts and broadcasting exist in one place. Outcomes travel in a results span parallel to
 * the packets, and the broadcast reads it to skip the packets that failed.
 */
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

namespace {

// The caller must hold the socket cell's lock, as the test and the fill are separate steps. A
// failed bind leaves the optional empty, so a later call tries again.
Status bind_if_absent(std::optional<UdpSocket>& bound) {
  if (bound.has_value()) return {};
  auto made = UdpSocket::bind_any_ipv4();
  if (!made) return fail(fmt::format("Failed to bind UDP socket: {}", made.error()));
  bound.emplace(std::move(*made));
  return {};
}

}  // namespace

// The temporary lock lives until the end of the whole expression, so it covers the bind.
Status OscSettings::open_socket() const { return bind_if_absent(*socket->lock()); }

Status OscSettings::send(std::span<const std::uint8_t> packet) const {
  Status result;
  send_each(std::span(&packet, 1), std::span(&result, 1));
  return result;
}

void OscSettings::send_each(std::span<const std::span<const std::uint8_t>> packets, std::span<Status> results) const {
  // Held until the datagrams are with the system: senders on other threads queue here.
  auto bound = socket->lock();
  // Without a socket nothing is sent, and every packet gets the same bind error.
  if (Status opened = bind_if_absent(*bound); !opened) {
    for (Status& result : results) result = opened;
    return;
  }
  // Copied afresh for every call, one lock at a time, so a concurrent set_osc_settings
  // applies from the next call on.
  const std::string host = *ip->lock();
  const std::string port_text = *port->lock();
  (*bound)->send_each_to(host, port_text, packets, results);
  for (Status& result : results) {
    if (!result) result = fail(fmt::format("Failed to send UDP: {}", result.error()));
  }
}

Status send_and_broadcast(const OscSettings& osc, const SharedCell<WsServer>& ws_server,
                          std::span<const std::uint8_t> packet) {
  Status result;
  send_each_and_broadcast(osc, ws_server, std::span(&packet, 1), std::span(&result, 1));
  return result;
}

void send_each_and_broadcast(const OscSettings& osc, const SharedCell<WsServer>& ws_server,
                             std::span<const std::span<const std::uint8_t>> packets, std::span<Status> results) {
  // All datagrams go out before the first broadcast, and the socket's lock is released by then.
  // results needs at least as many elements as packets, since it is indexed by packet below.
  osc.send_each(packets, results);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Asking for receivers first saves the encoding when nobody is connected. The lock is dropped
    // between this test and the broadcast, so the set of clients may change meanwhile.
    if (!results[i] || !ws_server->lock()->has_receivers()) continue;
    // Built once for every client, outside the lock.
    auto text = std::make_shared<const std::string>(base64_encode(packets[i]));
    ws_server->lock()->broadcast(std::move(text));
  }
}

PacketSender make_send_and_broadcast(OscSettings osc, SharedCell<WsServer> ws_server) {
  // The closure owns its copies of the cell references, so it can outlive the caller's objects and
  // still sees later changes of the target.
  return [osc = std::move(osc), ws_server = std::move(ws_server)](std::span<const std::span<const std::uint8_t>> packets,
                                                                  std::span<Status> results) {
    send_each_and_broadcast(osc, ws_server, packets, results);
  };
}

}  // namespace pellix
