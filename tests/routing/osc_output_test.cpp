/*
 * Sends real UDP datagrams over loopback and checks what arrives, which local port it left from
 * and what a failure reports. The settings keep ip, port and socket in shared, lockable cells: a
 * send reads the target anew but keeps the socket bound first, so neither a new target nor a
 * failed send changes the local port. The last test adds a WebSocket server, whose clients get the
 * Base64 text of a packet once its UDP send has succeeded. Datagrams are read in the order sent,
 * so one left unread would upset a later comparison.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/osc_codec.hpp"
#include "routing/osc_output.hpp"
#include "routing/ws_server.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_test_client.hpp"
#include "support/no_file_left.hpp"

namespace {

using namespace std::literals;
namespace osc = pellix::osc;
using osc::Arg;

// ---- the UDP output against a real receiver ----

std::vector<std::uint8_t> packet_of(std::int32_t n) {
  // Encodes 12 bytes: 4 for the address, 4 for the type tag and 4 for n. Different numbers give
  // different bytes, which shows which send a datagram came from.
  return osc::encode(osc::Message{"/n", {Arg{n}}}).value();
}

TEST(OscSettingsSend, BindsOnceAndFollowsTheTarget) {
  pellix::test::UdpReceiver first;
  pellix::test::UdpReceiver second;
  const pellix::OscSettings settings("127.0.0.1", std::to_string(first.port()), false);
  EXPECT_FALSE(settings.socket->lock()->has_value()) << "nothing is bound before the first send";

  ASSERT_TRUE(settings.send(packet_of(1)).has_value());
  ASSERT_TRUE(settings.send(packet_of(2)).has_value());
  auto a = first.receive();
  auto b = first.receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, packet_of(1));
  EXPECT_EQ(b->bytes, packet_of(2));
  EXPECT_EQ(a->from_port, b->from_port) << "both sends leave from the one socket";
  const std::uint16_t local = (*settings.socket->lock())->local_port();
  EXPECT_EQ(a->from_port, local);

  // A copy shares the cells: a target change through it applies to the next send.
  const pellix::OscSettings copy = settings;
  *copy.port->lock() = std::to_string(second.port());
  // Sent through the original, not through the copy whose port was changed, to show that both use
  // one cell.
  ASSERT_TRUE(settings.send(packet_of(3)).has_value());
  auto c = second.receive();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->bytes, packet_of(3));
  EXPECT_EQ(c->from_port, local);
  // Waits a short while for silence: the old target must not get the packet as well.
  EXPECT_FALSE(first.receive(std::chrono::milliseconds(50)).has_value());

  // A host name is looked up for IPv4 only, so "localhost" reaches 127.0.0.1.
  *settings.ip->lock() = "localhost";
  ASSERT_TRUE(settings.send(packet_of(4)).has_value());
  auto d = second.receive();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->bytes, packet_of(4));
}

// The socket opened before the files ran out carries every send: a send never needs a file
// of its own. (The limit of open files is set to the lowest free descriptor meanwhile.)
TEST(OscSettingsSend, ASocketOpenedAtStartUpSendsWhenNoFileIsLeft) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks open files, and fail when none can be";
#endif
  pellix::test::UdpReceiver receiver;
  const pellix::OscSettings settings("127.0.0.1", std::to_string(receiver.port()), false);
  ASSERT_TRUE(settings.open_socket().has_value());
  const std::uint16_t local = (*settings.socket->lock())->local_port();
  ASSERT_TRUE(settings.open_socket().has_value()) << "a second call keeps the socket";
  EXPECT_EQ((*settings.socket->lock())->local_port(), local);

  // From here to restore() no descriptor can be opened, so the receiver and the socket are made
  // beforehand, and the results are judged only once the limit is back.
  pellix::testing::NoFileLeft no_file;
  ASSERT_TRUE(no_file.holds());
  const pellix::Status sent = settings.send(packet_of(7));
  // dup needs a free descriptor, so its failure shows that the limit held; otherwise a send that
  // opened a file could pass unnoticed.
  const int probe = ::dup(0);
  ASSERT_TRUE(no_file.restore());
  if (probe >= 0) ::close(probe);
  EXPECT_LT(probe, 0) << "no file could be opened meanwhile";
  ASSERT_TRUE(sent.has_value()) << sent.error();
  auto got = receiver.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, packet_of(7));
  EXPECT_EQ(got->from_port, local);
}

TEST(OscSettingsSend, ReportsBadTargetsAndKeepsTheSocket) {
  pellix::test::UdpReceiver receiver;
  const pellix::OscSettings settings("127.0.0.1", std::to_string(receiver.port()), false);
  // Binds the socket and gives the local port that the send after the failures is compared with.
  ASSERT_TRUE(settings.send(packet_of(0)).has_value());
  const std::uint16_t local = receiver.receive()->from_port;

  struct Case {
    const char* name;
    std::string ip;
    std::string port;
    std::string error_prefix;
  };
  // The errors end in the resolver's own wording, which differs between systems, so only their
  // start is compared. The .invalid domain is reserved and never resolves, and ::1 fails because
  // the lookup is for IPv4 alone.
  const Case cases[] = {
      {"unknown host", "no-such-host.invalid", "9000", "Failed to send UDP: failed to look up address information: "},
      {"IPv6 literal", "::1", "9000", "Failed to send UDP: failed to look up address information: "},
      {"empty host", "", "9000", "Failed to send UDP: failed to look up address information: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *settings.ip->lock() = c.ip;
    *settings.port->lock() = c.port;
    auto sent = settings.send(packet_of(1));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().substr(0, c.error_prefix.size()), c.error_prefix) << sent.error();
    EXPECT_GT(sent.error().size(), std::string("Failed to send UDP: ").size());
  }

  // The socket survived every failure.
  *settings.ip->lock() = "127.0.0.1";
  *settings.port->lock() = std::to_string(receiver.port());
  ASSERT_TRUE(settings.send(packet_of(5)).has_value());
  auto after = receiver.receive();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->from_port, local);
  EXPECT_EQ(after->bytes, packet_of(5));
}

// More than one call's worth of datagrams, with one the system refuses (too long for UDP) in
// the middle, and a target that cannot be used at all.
TEST(OscSettingsSendEach, SendsInOrderAndFailsOnlyWhatFails) {
  pellix::test::UdpReceiver receiver;
  const pellix::OscSettings settings("127.0.0.1", std::to_string(receiver.port()), false);
  ASSERT_TRUE(settings.send(packet_of(-1)).has_value());
  const std::uint16_t local = receiver.receive()->from_port;

  constexpr int count = 150;
  constexpr int refused = 70;
  std::vector<std::vector<std::uint8_t>> packets;
  // 70000 bytes exceed the 65507 that an IPv4 datagram can carry, so the system refuses item 70,
  // while the other 149 must still go out.
  for (int i = 0; i < count; ++i) packets.push_back(i == refused ? std::vector<std::uint8_t>(70000, 0) : packet_of(i));
  // Views own no bytes: packets must stay alive and unchanged in size until the last send_each
  // returns.
  const std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  std::vector<pellix::Status> results(count);
  // results[i] belongs to views[i], so there must be one result for each view.
  settings.send_each(views, results);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    if (i == refused) {
      ASSERT_FALSE(results[i].has_value());
      EXPECT_EQ(results[i].error(), "Failed to send UDP: Message too long");
      continue;
    }
    ASSERT_TRUE(results[i].has_value()) << results[i].error();
    auto got = receiver.receive();
    ASSERT_TRUE(got.has_value());
    // The refused item is skipped without a receive, so the datagram after 69 has to be 71; a lost
    // or swapped one fails here.
    EXPECT_EQ(got->bytes, packets[i]);
    EXPECT_EQ(got->from_port, local) << "every datagram leaves from the one socket";
  }
  EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(50)).has_value());

  *settings.port->lock() = "abc";
  // These three entries still hold successes from the first call, so the errors show that a bad
  // target is written to each result.
  settings.send_each(std::span(views).first(3), std::span(results).first(3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i].error(), "Failed to send UDP: invalid port number \"abc\"") << i;
  EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(50)).has_value());
}

TEST(SendAndBroadcast, EveryClientGetsTheBase64TextOfASentPacket) {
  pellix::Runtime runtime(2);  // outlives the server and its tasks
  pellix::test::UdpReceiver receiver;
  const pellix::OscSettings settings("127.0.0.1", std::to_string(receiver.port()), false);
  const auto ws_server = pellix::make_cell<pellix::WsServer>();
  const auto sender = [&](std::span<const std::uint8_t> packet) {
    return pellix::send_and_broadcast(settings, ws_server, packet);
  };

  ASSERT_TRUE(sender(packet_of(6)).has_value()) << "no client connected is no failure";
  ASSERT_TRUE(receiver.receive().has_value());

  const std::uint16_t port = pellix::testing::free_tcp_port();
  ASSERT_TRUE(ws_server->lock()->start(port, runtime.executor()).has_value());
  auto first = pellix::testing::WsTestClient::connected(port);
  auto second = pellix::testing::WsTestClient::connected(port);
  // Waits until the server counts both clients, since a packet broadcast earlier could miss one it
  // does not know yet.
  ASSERT_TRUE(pellix::testing::eventually([&] { return ws_server->lock()->status().client_count == 2; }));

  ASSERT_TRUE(sender(packet_of(7)).has_value());
  auto got = receiver.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, packet_of(7));
  const std::string text = pellix::base64_encode(packet_of(7));
  EXPECT_EQ(first->read(), text);
  EXPECT_EQ(second->read(), text);

  // A failed send is returned unchanged and broadcasts nothing: the next text a client gets
  // is that of the next packet sent.
  *settings.port->lock() = "abc";
  auto failed = sender(packet_of(8));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to send UDP: invalid port number \"abc\"");
  *settings.port->lock() = std::to_string(receiver.port());
  ASSERT_TRUE(sender(packet_of(9)).has_value());
  // Had packet 8 been broadcast, its text would be read here in place of that of packet 9.
  EXPECT_EQ(first->read(), pellix::base64_encode(packet_of(9)));

  // Sent together, each sent packet is broadcast in order, and the refused one is not.
  const std::vector<std::vector<std::uint8_t>> packets = {packet_of(10), std::vector<std::uint8_t>(70000, 0), packet_of(11)};
  const std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  std::vector<pellix::Status> results(3);
  // The callable made here takes the whole batch and fills one result per packet. The client then
  // reads 10 and 11 back to back, with nothing between them for the refused 70000 bytes.
  pellix::make_send_and_broadcast(settings, ws_server)(views, results);
  EXPECT_TRUE(results[0] && !results[1] && results[2]);
  EXPECT_EQ(first->read(), pellix::base64_encode(packet_of(10)));
  EXPECT_EQ(first->read(), pellix::base64_encode(packet_of(11)));
  ws_server->lock()->stop();
}

}  // namespace
