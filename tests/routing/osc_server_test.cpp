// The OSC listener against a real UDP sender on loopback: what it reports, what it drops,
// and that it stays up through anything a sender can throw at it.
#include "routing/osc_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/codec/osc_codec.hpp"
#include "support/captured_output.hpp"
#include "support/eventually.hpp"
#include "support/recording_app.hpp"
#include "support/udp_sender.hpp"

namespace {

namespace osc = pellix::osc;
using namespace std::chrono_literals;
using pellix::testing::CapturedOutput;
using pellix::testing::eventually;
using pellix::testing::free_udp_port;
using pellix::testing::RecordingApp;
using pellix::testing::UdpSocketOnLoopback;
using Bytes = std::vector<std::uint8_t>;

Bytes message(std::string address, std::vector<osc::Arg> args = {}) {
  auto bytes = osc::encode(osc::Message{std::move(address), std::move(args)});
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or(Bytes{});
}

// A valid message followed by junk up to `size` bytes: the decoder ignores what follows a
// complete message, so a listener that decoded a cut datagram would report it.
Bytes padded(std::string address, std::size_t size) {
  Bytes bytes = message(std::move(address), {osc::Arg{std::int32_t{7}}});
  bytes.resize(size, 0xAB);
  return bytes;
}

// A bundle holding one message: #bundle, a time tag, then the element's size and bytes.
Bytes bundle_of(const Bytes& element) {
  Bytes bytes = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const auto n = static_cast<std::uint32_t>(element.size());
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(n >> shift));
  bytes.insert(bytes.end(), element.begin(), element.end());
  return bytes;
}

std::string payload_text(const boost::json::value& payload) {
  return payload.is_string() ? std::string(payload.as_string()) : "not a string: " + boost::json::serialize(payload);
}

std::vector<std::string> incoming(const RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& payload : app.payloads("incoming-osc")) out.push_back(payload_text(payload));
  return out;
}

std::regex status_of(bool running, std::uint16_t port) {
  return std::regex(fmt::format(R"(\{{"running":{},"port":{},"localIp":(null|"\d{{1,3}}(\.\d{{1,3}}){{3}}")\}})",
                                running, port));
}

std::string status_json(const pellix::OscServer& server) { return boost::json::serialize(to_json(server.status())); }

// This process's UDP socket bound to `port` (the listener's, as the system sees it), or -1.
int udp_socket_on(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int type = 0;
    socklen_t type_length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == port) return fd;
  }
  return -1;
}

class OscServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) output_.dump();
  }

  // Starts on a port that was free a moment ago, on the listener's own thread as the program
  // does; the socket is bound when start returns.
  std::uint16_t start_listening() {
    const std::uint16_t port = free_udp_port();
    auto started = server_.start(port, app_, runtime_.listener());
    EXPECT_TRUE(started) << started.error();
    return port;
  }

  CapturedOutput output_;
  RecordingApp app_;
  pellix::Runtime runtime_{2};
  pellix::OscServer server_;
  UdpSocketOnLoopback sender_;
};

TEST_F(OscServerTest, ReportsMessagesAndDropsWhatIsNotOne) {
  const std::uint16_t port = start_listening();
  struct Case {
    const char* name;
    Bytes datagram;
    const char* reported;  // the "incoming-osc" payload, or nullptr for none
  };
  const std::vector<Case> cases = {
      {"int and float", message("/a", {osc::Arg{std::int32_t{1}}, osc::Arg{0.5f}}),
       R"({"address":"/a","args":[1,0.5]})"},
      {"text that is no packet", Bytes{'h', 'e', 'l', 'l', 'o'}, nullptr},
      {"empty datagram", Bytes{}, nullptr},
      {"bundle holding a message", bundle_of(message("/in/bundle", {osc::Arg{std::int32_t{2}}})), nullptr},
      {"2049 bytes: one over the buffer", padded("/cut", 2049), nullptr},
      {"60000 bytes", padded("/huge", 60000), nullptr},
      {"exactly 2048 bytes", padded("/edge", 2048), R"({"address":"/edge","args":[7]})"},
      {"valid again afterwards", message("/after", {osc::Arg{std::string("x")}}), R"({"address":"/after","args":["x"]})"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sender_.send_to(port, c.datagram));
    if (c.reported) {
      expected.push_back(c.reported);
      // Each reported one is waited for, so the order of the whole run is checked too.
      EXPECT_TRUE(app_.wait_for("incoming-osc", expected.size()));
    }
  }
  EXPECT_EQ(incoming(app_), expected);
  const std::string err = output_.err();
  EXPECT_EQ(CapturedOutput::count(err, "Failed to decode OSC packet: "), 2u) << "hello and the empty datagram";
  EXPECT_EQ(CapturedOutput::count(err, "Dropped a datagram of 2049 bytes: larger than the 2048-byte buffer\n"), 1u);
  EXPECT_EQ(CapturedOutput::count(err, "Dropped a datagram of 60000 bytes: larger than the 2048-byte buffer\n"), 1u);
  EXPECT_EQ(CapturedOutput::count(err, "\n"), 4u) << "those four lines only: a bundle is dropped without one";
  EXPECT_EQ(CapturedOutput::count(err, "OSC server error"), 0u) << "nothing ended the listener";
  EXPECT_TRUE(std::regex_match(status_json(server_), status_of(true, port)));
}

// A burst sent back to back queues in the socket while the listener reads it in batches:
// every message is reported, in order, and what is no message is dropped with its line, as
// it is one datagram at a time.
TEST_F(OscServerTest, ReportsABurstInOrderThroughBatchedReads) {
  const std::uint16_t port = start_listening();
  constexpr int count = 2000;
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) {
    if (i % 100 == 50) {
      ASSERT_TRUE(sender_.send_to(port, padded("/cut", 2049)));
      ASSERT_TRUE(sender_.send_to(port, Bytes{'h', 'i'}));
    }
    ASSERT_TRUE(sender_.send_to(port, message("/burst", {osc::Arg{std::int32_t{i}}})));
    expected.push_back(fmt::format(R"({{"address":"/burst","args":[{}]}})", i));
  }
  EXPECT_TRUE(app_.wait_for("incoming-osc", expected.size()));
  EXPECT_EQ(incoming(app_), expected);
  const std::string err = output_.err();
  EXPECT_EQ(CapturedOutput::count(err, "Dropped a datagram of 2049 bytes: larger than the 2048-byte buffer\n"), 20u);
  EXPECT_EQ(CapturedOutput::count(err, "Failed to decode OSC packet: "), 20u);
  EXPECT_EQ(CapturedOutput::count(err, "OSC server error"), 0u);
}

TEST_F(OscServerTest, StartStopAndRestartMoveTheSocket) {
  EXPECT_TRUE(std::regex_match(status_json(server_), status_of(false, 9001))) << "before any start";

  const std::uint16_t first = start_listening();
  EXPECT_TRUE(std::regex_match(status_json(server_), status_of(true, first)));
  ASSERT_TRUE(sender_.send_to(first, message("/one")));
  ASSERT_TRUE(app_.wait_for("incoming-osc", 1));

  // A start while listening moves the listener; the old socket is closed at once.
  const std::uint16_t second = free_udp_port();
  ASSERT_TRUE(server_.start(second, app_, runtime_.listener()));
  EXPECT_TRUE(std::regex_match(status_json(server_), status_of(true, second)));
  ASSERT_TRUE(sender_.send_to(first, message("/to/old")));
  ASSERT_TRUE(sender_.send_to(second, message("/two")));
  ASSERT_TRUE(app_.wait_for("incoming-osc", 2));

  // A restart on the same port finds it free: the old socket was closed before the bind.
  ASSERT_TRUE(server_.start(second, app_, runtime_.listener())) << "same port again";
  ASSERT_TRUE(sender_.send_to(second, message("/three")));
  ASSERT_TRUE(app_.wait_for("incoming-osc", 3));

  server_.stop();
  EXPECT_TRUE(std::regex_match(status_json(server_), status_of(false, second))) << "the port of the last start";
  ASSERT_TRUE(sender_.send_to(second, message("/after/stop")));
  server_.stop();  // stopping a stopped listener changes nothing
  EXPECT_TRUE(std::regex_match(status_json(server_), status_of(false, second)));

  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(incoming(app_), (std::vector<std::string>{R"({"address":"/one","args":[]})", R"({"address":"/two","args":[]})",
                                                      R"({"address":"/three","args":[]})"}));
  const std::string out = output_.out();
  EXPECT_EQ(CapturedOutput::count(out, fmt::format("OSC server listening on 0.0.0.0:{}\n", first)), 1u);
  EXPECT_EQ(CapturedOutput::count(out, fmt::format("OSC server listening on 0.0.0.0:{}\n", second)), 2u);
}

TEST_F(OscServerTest, BindFailuresAndPortZero) {
  // A port another socket holds: the start fails with the bind's text, also when a listener
  // was running before (it is closed first and stays closed).
  UdpSocketOnLoopback holder;
  const std::uint16_t running_on = start_listening();
  const std::string bind_error = fmt::format("Failed to bind 0.0.0.0:{}: Address already in use", holder.port());
  auto refused = server_.start(holder.port(), app_, runtime_.listener());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), bind_error);
  EXPECT_EQ(CapturedOutput::count(output_.err(), "OSC server error: " + bind_error + "\n"), 1u);
  EXPECT_TRUE(std::regex_match(status_json(server_), status_of(false, holder.port())));
  ASSERT_TRUE(sender_.send_to(running_on, message("/old/listener")));

  // Port 0: the system picks the port; the line and the status keep the 0 that was asked.
  ASSERT_TRUE(server_.start(0, app_, runtime_.listener()));
  EXPECT_TRUE(std::regex_match(status_json(server_), status_of(true, 0)));
  EXPECT_EQ(CapturedOutput::count(output_.out(), "OSC server listening on 0.0.0.0:0\n"), 1u);

  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app_.count("incoming-osc"), 0u) << "the listener closed by the failed start reports nothing";
}

// A receive error ends the listener: its line says why, and from then on the status says it
// is not running, until a start listens again.
TEST_F(OscServerTest, AReceiveErrorEndsTheListenerAndItsRunningStatus) {
  const std::uint16_t port = start_listening();
  ASSERT_TRUE(sender_.send_to(port, message("/before")));
  ASSERT_TRUE(app_.wait_for("incoming-osc", 1));

  // The system's own receive error: the listener's socket, connected to a loopback port nobody
  // holds, sends one datagram; the "port unreachable" answer fails the pending receive.
  const int fd = udp_socket_on(port);
  ASSERT_GE(fd, 0);
  sockaddr_in nobody{};
  nobody.sin_family = AF_INET;
  nobody.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  nobody.sin_port = htons(free_udp_port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&nobody), sizeof nobody), 0);
  ASSERT_EQ(::send(fd, "x", 1, 0), 1);

  ASSERT_TRUE(eventually([&] { return CapturedOutput::count(output_.err(), "OSC server error: ") > 0; }));
  EXPECT_EQ(CapturedOutput::count(output_.err(), "OSC server error: Connection refused\n"), 1u) << output_.err();
  EXPECT_TRUE(eventually([&] { return std::regex_match(status_json(server_), status_of(false, port)); }, 2s))
      << status_json(server_);

  ASSERT_TRUE(server_.start(port, app_, runtime_.listener()));
  EXPECT_TRUE(std::regex_match(status_json(server_), status_of(true, port)));
  ASSERT_TRUE(sender_.send_to(port, message("/after")));
  ASSERT_TRUE(app_.wait_for("incoming-osc", 2));
  EXPECT_EQ(incoming(app_).back(), R"({"address":"/after","args":[]})");
}

// Random datagrams from a loopback sender for a bounded time: the listener never ends and
// answers a valid message afterwards.
TEST_F(OscServerTest, SurvivesRandomDatagrams) {
  const std::uint16_t port = start_listening();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  const Bytes valid = message("/valid", {osc::Arg{std::int32_t{1}}, osc::Arg{std::string("text")}, osc::Arg{2.5f}});
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::size_t sent = 0;
  for (; sent < 200000 && std::chrono::steady_clock::now() < deadline; ++sent) {
    Bytes datagram;
    switch (rng() % 4) {
      case 0:  // random bytes of any length around the limit
        datagram.resize(rng() % 3000);
        for (auto& b : datagram) b = static_cast<std::uint8_t>(rng());
        break;
      case 1:  // a valid message with a few bytes flipped
        datagram = valid;
        for (int i = 0; i < 3; ++i) datagram[rng() % datagram.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2:  // a valid message cut short
        datagram.assign(valid.begin(), valid.begin() + static_cast<long>(rng() % valid.size()));
        break;
      default:  // an address and type tags of random text
        datagram = {'/', 'r', 0, 0, ','};
        for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i) datagram.push_back("ifsbhtdcrmTFNI[]x"[rng() % 17]);
        datagram.resize(datagram.size() + rng() % 64, static_cast<std::uint8_t>(rng()));
        break;
    }
    sender_.send_to(port, datagram);
    if (sent % 256 == 0) std::this_thread::yield();
  }
  EXPECT_GT(sent, 1000u);
  // Whatever the listener made of the noise, a valid message after it is still reported.
  const std::size_t before = app_.count("incoming-osc");
  const std::string expected = R"({"address":"/valid","args":[1,"text",2.5]})";
  const bool answered = eventually(
      [&] {
        sender_.send_to(port, valid);
        std::this_thread::sleep_for(20ms);
        auto all = incoming(app_);
        return all.size() > before && all.back() == expected;
      },
      10s);
  EXPECT_TRUE(answered);
  EXPECT_EQ(CapturedOutput::count(output_.err(), "OSC server error"), 0u);
  EXPECT_TRUE(std::regex_match(status_json(server_), status_of(true, port)));
}

}  // namespace
