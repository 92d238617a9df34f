// The cloud session against a real WebSocket server on 127.0.0.1 (plain and TLS) and a real
// UDP receiver for the OSC output; events go to a recording application handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include "platform/async/runtime.hpp"
#include "platform/codec/base64.hpp"
#include "routing/osc_output.hpp"
#include "routing/websocket_connection.hpp"
#include "routing/ws_server.hpp"
#include "support/captured_output.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/hold_gate.hpp"
#include "support/raw_ws_peer.hpp"
#include "support/udp_peer.hpp"
#include "support/undrained_output.hpp"
#include "support/ws_test_server.hpp"

namespace pellix {
namespace {

using pellix::testing::CapturedOutput;
using pellix::testing::UndrainedOutput;
using pellix::testing::lines_of;
using pellix::testing::eventually;

using namespace std::chrono_literals;
using test::RecordingApp;
using test::Script;
using test::UdpReceiver;
using test::WsTestServer;
namespace peer = pellix::test;

std::vector<std::uint8_t> message_packet(const osc::Message& m) { return osc::encode(m).value(); }

std::string audience_action(const std::vector<std::uint8_t>& packet) {
  return fmt::format(R"({{"action":"audienceAction","data":"{}"}})", base64_encode(packet));
}

std::vector<std::uint8_t> bundle_packet(const osc::Message& inner) {
  std::vector<std::uint8_t> out = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const auto element = message_packet(inner);
  const auto n = static_cast<std::uint32_t>(element.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), element.begin(), element.end());
  return out;
}

const osc::Message kMixed{"/a", {osc::Arg{std::int32_t{1}}, osc::Arg{0.5f}, osc::Arg{std::string("x")}}};

// The Sec-WebSocket-Accept value that answers a request's Sec-WebSocket-Key.
std::string accept_key(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return base64_encode(std::span<const std::uint8_t>(digest, size));
}

// The request's Sec-WebSocket-Key, or nothing.
std::optional<std::string> request_key(const std::string& head) {
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = head.find(name);
  if (at == std::string::npos) return std::nullopt;
  const auto end = head.find("\r\n", at);
  return head.substr(at + name.size(), end - at - name.size());
}

// How long the idle limit's line says nothing came ("600 ms", "30 s"); none for another line.
std::optional<std::chrono::milliseconds> idle_line_quiet(const std::string& line) {
  static const std::regex form(R"(WebSocket error: nothing received for (\d+) (ms|s), not even an answer to a ping)");
  std::smatch match;
  if (!std::regex_match(line, match, form)) return std::nullopt;
  const std::chrono::milliseconds n(std::stoll(match[1].str()));
  return match[2] == "s" ? n * 1000 : n;
}

// A service that takes the upgrade by hand and records every frame as it came on the wire,
// which a WebSocket library's reader, joining fragments into messages, cannot show. It sends
// nothing of its own unless it answers pings.
class FrameRecorder {
 public:
  struct Frame {
    bool fin;
    int opcode;
    std::string payload;  // unmasked
  };
  static constexpr int kPing = 9;

  explicit FrameRecorder(bool answer_pings = false)
      : answer_pings_(answer_pings), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FrameRecorder() {
    // Wakes a blocked accept or read; the thread then ends.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  std::size_t pings() const {
    const auto all = frames();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Frame& f) { return f.opcode == kPing; }));
  }

 private:
  void serve() {
    boost::system::error_code ec;
    acceptor_.accept(socket_, ec);
    if (ec) return;
    std::string request;
    const std::size_t head =
        boost::asio::read_until(socket_, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
    if (ec) return;
    const auto key = request_key(request.substr(0, head));
    if (!key) return;
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              accept_key(*key) + "\r\n\r\n";
    boost::asio::write(socket_, boost::asio::buffer(reply), ec);
    request.erase(0, head);  // bytes read past the request belong to the first frame
    auto take = [&](std::size_t n) {
      if (request.size() < n) {
        boost::asio::read(socket_, boost::asio::dynamic_buffer(request),
                          boost::asio::transfer_at_least(n - request.size()), ec);
      }
      if (ec) return std::string();
      std::string out = request.substr(0, n);
      request.erase(0, n);
      return out;
    };
    for (;;) {
      const std::string header = take(2);
      if (ec) return;
      const auto b0 = static_cast<unsigned char>(header[0]);
      const auto b1 = static_cast<unsigned char>(header[1]);
      std::uint64_t size = b1 & 0x7F;
      if (size >= 126) {
        const std::string extended = take(size == 126 ? 2 : 8);
        if (ec) return;
        size = 0;
        for (const char c : extended) size = (size << 8) | static_cast<unsigned char>(c);
      }
      const std::string mask = (b1 & 0x80) != 0 ? take(4) : std::string();
      std::string payload = take(static_cast<std::size_t>(size));
      if (ec) return;
      for (std::size_t i = 0; !mask.empty() && i < payload.size(); ++i) payload[i] ^= mask[i % 4];
      const int opcode = b0 & 0x0F;
      if (answer_pings_ && opcode == kPing && payload.size() < 126) {
        std::string pong = {static_cast<char>(0x8A), static_cast<char>(payload.size())};
        boost::asio::write(socket_, boost::asio::buffer(pong + payload), ec);
      }
      std::lock_guard lock(mutex_);
      frames_.push_back({(b0 & 0x80) != 0, opcode, std::move(payload)});
    }
  }

  const bool answer_pings_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_{io_};
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::thread thread_;
};

// A service that answers the first upgrade request with a head written by hand ("{accept}"
// stands for the Sec-WebSocket-Accept value the request calls for), then holds the connection
// until the client ends it.
class HandshakeAnswer {
 public:
  explicit HandshakeAnswer(std::string head)
      : head_(std::move(head)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~HandshakeAnswer() {
    // Wakes a blocked accept or read; the thread then ends.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (const int fd = connection_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  HandshakeAnswer(const HandshakeAnswer&) = delete;
  HandshakeAnswer& operator=(const HandshakeAnswer&) = delete;

  std::string url() const { return fmt::format("ws://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  // The client ended the connection.
  bool ended() const { return ended_; }

 private:
  void serve() {
    boost::system::error_code ec;
    acceptor_.accept(socket_, ec);
    if (ec) return;
    connection_fd_ = socket_.native_handle();
    std::string request;
    const std::size_t head = boost::asio::read_until(socket_, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
    if (ec) return;
    std::string reply = head_;
    if (const auto at = reply.find("{accept}"); at != std::string::npos)
      reply.replace(at, 8, accept_key(request_key(request.substr(0, head)).value_or("")));
    boost::asio::write(socket_, boost::asio::buffer(reply), ec);
    char byte[512];
    while (!ec) socket_.read_some(boost::asio::buffer(byte), ec);
    ended_ = true;
  }

  const std::string head_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_{io_};  // the thread's own
  std::atomic<int> connection_fd_{-1};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(SessionUrl, EncodesOnlyWhatTheQueryCannotCarry) {
  struct Case {
    const char* name;
    const char* socket_url;
    const char* token;
    const char* url;
  };
  const std::vector<Case> cases = {
      {"a well-formed token stands unchanged", "wss://h.invalid", "eyJ0.eyJ1-_~.sig",
       "wss://h.invalid/?qeToken=eyJ0.eyJ1-_~.sig"},
      {"query and fragment characters are encoded", "ws://h.invalid", "a&b#c=d e/+",
       "ws://h.invalid/?qeToken=a%26b%23c%3Dd%20e%2F%2B"},
      {"non-ASCII bytes are encoded", "ws://h.invalid", "\xC3\xA9", "ws://h.invalid/?qeToken=%C3%A9"},
      {"a trailing slash gives two", "ws://h.invalid/", "t", "ws://h.invalid//?qeToken=t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_url(c.socket_url, c.token), c.url);
  }
}

class SessionTest : public ::testing::Test {
 protected:
  ~SessionTest() override {
    if (connection) connection->disconnect();
    connection.reset();
    runtime->shutdown();
  }

  // disconnect() does not wait for the session's task, which may still be writing a line:
  // the runtime it ran on goes too, so no line or event of it can reach the next capture.
  void end_session() {
    if (connection) connection->disconnect();
    connection.reset();
    runtime = std::make_unique<Runtime>(2);
  }

  // The session runs where the program runs it: on the hot path's one thread.
  void connect(const std::string& url, const std::string& token, WsClientOptions options = {},
               RateLimiterConfig config = {RateLimitStrategy::None, 600000, 1000, {}}) {
    connection.emplace(app, runtime->hot_path(), runtime->send_lane(), osc, ws_server, std::move(config),
                       std::move(options));
    connection->connect(url, token);
  }

  // connect() with the session's events going through `events` on their way to `app`.
  void connect_through(EventEmitter& events, const std::string& url) {
    connection.emplace(events, runtime->hot_path(), runtime->send_lane(), osc, ws_server,
                       RateLimiterConfig{RateLimitStrategy::None, 600000, 1000, {}});
    connection->connect(url, "t");
  }

  std::vector<std::string> states() const { return app.payloads("connection-state-changed"); }

  bool wait_states(std::size_t n, std::chrono::milliseconds timeout = 5000ms) const {
    return eventually([&] { return states().size() >= n; }, timeout);
  }

  // When the i-th state event came.
  std::chrono::steady_clock::time_point state_time(std::size_t i) const {
    std::size_t seen = 0;
    for (const auto& e : app.events()) {
      if (e.name != "connection-state-changed") continue;
      if (seen++ == i) return e.at;
    }
    return {};
  }

  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(2);
  RecordingApp app;
  UdpReceiver udp;
  OscSettings osc{"127.0.0.1", std::to_string(udp.port()), false};
  SharedCell<WsServer> ws_server = make_cell<WsServer>();
  std::optional<WebSocketConnection> connection;
};

TEST_F(SessionTest, ConnectsWithTheTokenInTheQuery) {
  WsTestServer server({{peer::accept()}});
  std::optional<CapturedOutput> captured(std::in_place);
  connect(server.url(), "a&b");
  ASSERT_TRUE(wait_states(2));
  const std::string out = captured->out();
  captured.reset();
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(connection->get_state(), ConnectionState::Connected);
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/?qeToken=a%26b"}));
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"WebSocket connected to " + server.url()}));
}

TEST_F(SessionTest, EachEndOfAConnectionIsReportedAndRetriedAfterTwoSeconds) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> states;
    std::vector<std::string> out;  // after the first line of a connected case
    std::vector<std::string> err;
  };
  const std::string declined =
      "Failed to connect: WebSocket handshake: The WebSocket handshake was declined by the remote peer: 403 Forbidden";
  const std::vector<Case> cases = {
      {"close frame", {peer::accept(), peer::close()}, {"connecting", "connected", "disconnected", "connecting"},
       {"WebSocket closed by server", "Connection lost, reconnecting in 2 seconds..."}, {}},
      {"end of stream", {peer::accept(), peer::drop()}, {"connecting", "connected", "disconnected", "connecting"},
       {"Connection lost, reconnecting in 2 seconds..."}, {}},
      {"read error", {peer::accept(), peer::reset()}, {"connecting", "connected", "disconnected", "connecting"},
       {"Connection lost, reconnecting in 2 seconds..."}, {"WebSocket error: Connection reset by peer"}},
      {"refused handshake", {peer::refuse()}, {"connecting", "error", "connecting"},
       {"Connection failed, retrying in 2 seconds..."}, {declined}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    WsTestServer server({c.script});
    std::optional<CapturedOutput> captured(std::in_place);
    connect(server.url(), "t");
    const bool reached = wait_states(c.states.size(), 5000ms);
    ASSERT_TRUE(eventually([&] { return server.connections() >= 2; }));
    end_session();
    std::vector<std::string> out = lines_of(captured->out());
    const std::vector<std::string> err = lines_of(captured->err());
    captured.reset();
    ASSERT_TRUE(reached);

    auto seen = states();
    seen.resize(c.states.size());
    EXPECT_EQ(seen, c.states);
    if (c.states[1] == "connected") {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.front(), "WebSocket connected to " + server.url());
      out.erase(out.begin());
    }
    out.resize(c.out.size());
    EXPECT_EQ(out, c.out);
    // Every connection of a case ends the same way: its lines repeat.
    EXPECT_EQ(err.empty(), c.err.empty());
    for (std::size_t i = 0; i < err.size() && !c.err.empty(); ++i) EXPECT_EQ(err[i], c.err[i % c.err.size()]);
    const auto pause = state_time(c.states.size() - 1) - state_time(c.states.size() - 2);
    // About 2 s; the slack above is for a loaded machine.
    EXPECT_GE(pause, 1900ms);
    EXPECT_LE(pause, 3500ms);
  }
}

// The client asks for no extension and no subprotocol: an answer that chooses one fails the
// attempt, and the client ends the connection (RFC 6455 4.1). A refusal names the status the
// service gave, with its standard phrase rather than the one the service wrote.
TEST_F(SessionTest, AHandshakeAnswerThatCannotBeTakenFailsTheAttemptWithItsCause) {
  const auto switching = [](const std::string& extra) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: {accept}\r\n" +
           extra + "\r\n";
  };
  const std::string extension =
      "Failed to connect: WebSocket handshake: the server chose an extension the client did not offer "
      "(Sec-WebSocket-Extensions)";
  const std::string subprotocol =
      "Failed to connect: WebSocket handshake: the server chose a subprotocol the client did not offer "
      "(Sec-WebSocket-Protocol)";
  const std::string declined =
      "Failed to connect: WebSocket handshake: The WebSocket handshake was declined by the remote peer: ";
  struct Case {
    const char* name;
    std::string head;
    std::string failure;  // empty: connects
  };
  const std::vector<Case> cases = {
      {"compression chosen", switching("Sec-WebSocket-Extensions: permessage-deflate\r\n"), extension},
      {"an extension in a lower-case field", switching("sec-websocket-extensions: x-other\r\n"), extension},
      {"a subprotocol chosen", switching("Sec-WebSocket-Protocol: x\r\n"), subprotocol},
      {"empty fields choose nothing", switching("Sec-WebSocket-Extensions:\r\nSec-WebSocket-Protocol: \r\n"), ""},
      {"unauthorized", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", declined + "401 Unauthorized"},
      {"server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       declined + "500 Internal Server Error"},
      {"a phrase of the service's own", "HTTP/1.1 403 Go away\r\nContent-Length: 0\r\n\r\n",
       declined + "403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    HandshakeAnswer service(c.head);
    std::optional<CapturedOutput> captured(std::in_place);
    connect(service.url(), "t");
    const bool reached = wait_states(2);
    const bool ended = !c.failure.empty() && eventually([&] { return service.ended(); }, 2000ms);
    end_session();
    const auto err = lines_of(captured->err());
    captured.reset();
    ASSERT_TRUE(reached);
    if (c.failure.empty()) {
      EXPECT_EQ(states()[1], "connected");
      EXPECT_TRUE(err.empty());
      continue;
    }
    EXPECT_EQ(states()[1], "error");
    EXPECT_EQ(err.empty() ? "" : err[0], c.failure);
    EXPECT_TRUE(ended);
  }
}

// RFC 6455 leaves the TCP close to the server, but a service (or a proxy before it) that sends
// its close frame and keeps the socket open must not hold the session: it leaves "connected" as
// the close frame comes, and the TCP close is awaited behind it, within the close time-out. A
// text sent meanwhile is refused, not answered as sent and then dropped.
TEST_F(SessionTest, AServiceThatLeavesTheTcpCloseToUsStillEndsTheSession) {
  const test::TestCertificate certificate;
  struct Case {
    const char* name;
    const test::TestCertificate* tls;
    std::chrono::milliseconds close_timeout;
  };
  const std::vector<Case> cases = {
      {"plain, the program's own limit", nullptr, WsClientOptions{}.close_timeout},
      {"plain", nullptr, 1500ms},
      {"tls", &certificate, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    WsTestServer server({{peer::accept(), peer::close_frame_only()}, {peer::refuse()}}, c.tls);
    WsClientOptions options;
    options.close_timeout = c.close_timeout;
    if (c.tls) options.tls = c.tls->client_context();
    std::optional<CapturedOutput> captured(std::in_place);
    connect(server.url(), "t", options);
    const bool connected = wait_states(2);
    // Far within any close time-out a case has.
    const bool left = wait_states(3, 1000ms);
    const Status late = connection->send("sent after the close frame");
    const bool reached = wait_states(4, 5000ms);
    const bool retried = eventually([&] { return server.connections() >= 2; });
    const bool tcp_closed = eventually([&] { return !server.endings().empty(); }, c.close_timeout + 3000ms);
    end_session();
    const auto out = lines_of(captured->out());
    captured.reset();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(left);
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error(), "Failed to send message: channel closed");
    }
    ASSERT_TRUE(reached);
    EXPECT_TRUE(retried);
    auto seen = states();
    seen.resize(4);
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "disconnected", "connecting"}));
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[1], "WebSocket closed by server");
    EXPECT_EQ(out[2], "Connection lost, reconnecting in 2 seconds...");
    EXPECT_TRUE(server.received().empty());
    ASSERT_TRUE(tcp_closed);
    EXPECT_EQ(server.endings().at(0), "client closed");
    // The TCP close, behind the state: over ws:// the client's half-close comes at once; over
    // wss:// the client first waits for the peer's close_notify, which never comes.
    const auto tcp_closed_after = server.ending_times().at(0) - state_time(1);
    EXPECT_LE(tcp_closed_after, c.close_timeout + 1500ms);
    if (c.tls) {
      EXPECT_GE(tcp_closed_after, c.close_timeout - 50ms);
    }
  }
}

// A link that dies without a word (a venue router restarting, a NAT entry dropped) shows only as
// silence: once nothing has come for a while the session pings, and when not even the answer
// comes within the idle limit the link is lost like one with a read error.
TEST_F(SessionTest, AQuietLinkIsPingedAndASilentOneIsLost) {
  struct Case {
    const char* name;
    bool answers_pings;
  };
  const std::vector<Case> cases = {{"a service that answers pings stays", true}, {"a silent service is lost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    FrameRecorder service(c.answers_pings);
    WsClientOptions options;
    options.idle_limit = 600ms;
    std::optional<CapturedOutput> captured(std::in_place);
    connect(service.url(), "t", options);
    ASSERT_TRUE(wait_states(2));
    const bool lost = wait_states(4, 3000ms);
    end_session();
    const auto out = lines_of(captured->out());
    const auto err = lines_of(captured->err());
    captured.reset();
    if (c.answers_pings) {
      EXPECT_FALSE(lost);
      EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
      // A ping in every quiet stretch: three seconds hold several.
      EXPECT_GE(service.pings(), 3u);
      EXPECT_TRUE(err.empty()) << err.front();
      continue;
    }
    ASSERT_TRUE(lost);
    auto seen = states();
    seen.resize(4);
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "disconnected", "connecting"}));
    EXPECT_EQ(service.pings(), 1u);
    ASSERT_FALSE(err.empty());
    const auto said = idle_line_quiet(err[0]);
    ASSERT_TRUE(said) << err[0];
    EXPECT_GE(*said, 600ms);
    EXPECT_LE(*said, 600ms + 500ms);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], "Connection lost, reconnecting in 2 seconds...");
    // Quiet for the whole limit since the handshake's answer, the last bytes that came.
    const auto quiet = state_time(2) - state_time(1);
    EXPECT_GE(quiet, 580ms);
    EXPECT_LE(quiet, 600ms + 500ms);
  }
}

// The program's own limits: a ping after 10 quiet seconds, the link lost once nothing at all has
// come for 30.
TEST_F(SessionTest, TheRealIdleLimitLosesASilentLinkAfterThirtySeconds) {
  FrameRecorder service;
  std::optional<CapturedOutput> captured(std::in_place);
  connect(service.url(), "t");
  ASSERT_TRUE(wait_states(2));
  ASSERT_TRUE(eventually([&] { return service.pings() == 1; }, 15000ms));
  const auto pinged = std::chrono::steady_clock::now() - state_time(1);
  const bool lost = wait_states(3, 25000ms);
  end_session();
  const auto err = lines_of(captured->err());
  captured.reset();
  ASSERT_TRUE(lost);
  EXPECT_GE(pinged, 9900ms);
  EXPECT_LE(pinged, 12000ms);
  const auto quiet = state_time(2) - state_time(1);
  EXPECT_GE(quiet, 29900ms);
  EXPECT_LE(quiet, 32000ms);
  ASSERT_FALSE(err.empty());
  const auto said = idle_line_quiet(err[0]);
  ASSERT_TRUE(said) << err[0];
  EXPECT_GE(*said, 30s);
  EXPECT_LE(*said, quiet + 100ms);
}

// A frame that fails the connection (RFC 6455 sections 5.2, 5.5.1, 7.4, 8.1) is answered with
// the client's close frame, and the session ends with it, as with the service's own close frame:
// the line names what was wrong and the code sent, while the service keeps the socket open.
TEST_F(SessionTest, AFrameThatFailsTheConnectionEndsTheSessionAtOnceAndSaysWhy) {
  struct Case {
    const char* name;
    std::string frame;
    unsigned close_code;  // the client's, on the wire
    std::string err;
  };
  const std::string close_code_invalid = "The WebSocket close frame reason code was invalid (close code 1002 sent)";
  const std::vector<Case> cases = {
      {"a text that is not UTF-8", peer::server_frame(0x81, "\xC3\x28"), 1007,
       "The WebSocket frame payload was not valid utf8 (close code 1007 sent)"},
      {"a reserved opcode", peer::server_frame(0x83, ""), 1002,
       "The WebSocket frame contained an illegal opcode (close code 1002 sent)"},
      {"RSV1 without an extension", peer::server_frame(0xC1, "x"), 1002,
       "The WebSocket frame contained illegal reserved bits (close code 1002 sent)"},
      {"a close code 1005", peer::server_frame(0x88, "\x03\xED"), 1002, close_code_invalid},
      {"a close code 1006", peer::server_frame(0x88, "\x03\xEE"), 1002, close_code_invalid},
      {"a close code 999", peer::server_frame(0x88, "\x03\xE7"), 1002, close_code_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    peer::RawWsPeer service({{{100ms, c.frame}}, std::nullopt});
    WsClientOptions options;
    options.close_timeout = 1500ms;
    std::optional<CapturedOutput> captured(std::in_place);
    connect(service.url(), "t", options);
    const bool connected = wait_states(2);
    // At once, far within the close time-out.
    const bool left = wait_states(3, 1000ms);
    const Status late = connection->send("sent after the close frame");
    const bool retried = wait_states(4, 4000ms);
    const bool tcp_closed = eventually([&] { return service.client_closed().has_value(); }, 3000ms);
    end_session();
    const auto out = lines_of(captured->out());
    const auto err = lines_of(captured->err());
    captured.reset();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(left);
    EXPECT_FALSE(late);
    ASSERT_TRUE(retried);
    auto seen = states();
    seen.resize(4);
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "disconnected", "connecting"}));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], "WebSocket error: " + c.err);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], "Connection lost, reconnecting in 2 seconds...");
    const auto closes = service.frames_of(peer::RawWsPeer::kClose);
    ASSERT_EQ(closes.size(), 1u);
    ASSERT_GE(closes[0].payload.size(), 2u);
    EXPECT_EQ(static_cast<unsigned>(static_cast<unsigned char>(closes[0].payload[0]) << 8 |
                                    static_cast<unsigned char>(closes[0].payload[1])),
              c.close_code);
    EXPECT_EQ(service.frames().size(), 1u);  // the late text never went out
    ASSERT_TRUE(service.last_write());
    EXPECT_LE(state_time(2) - *service.last_write(), 1000ms);
    ASSERT_TRUE(tcp_closed);
    EXPECT_LE(*service.client_closed() - *service.last_write(), options.close_timeout + 1000ms);
  }
}

// The idle limit counts every byte that comes, also of a message still arriving, from the last
// one: a link that is busy receiving is never cut as silent, a ping goes out once the link has
// been quiet for a third of the limit, an answer within the limit keeps it, and once nothing at
// all has come for the whole limit the link is lost, with the line saying for how long.
TEST_F(SessionTest, TheIdleLimitCountsFromTheLastBytesThatCame) {
  constexpr auto limit = 1200ms;
  const std::string long_text = R"({"action":"trickled","pad":")" + std::string(4000, 'x') + R"("})";
  const std::string fragmented_text = R"({"action":"fragmented","parts":"abcdef"})";
  struct Case {
    const char* name;
    std::vector<peer::RawWrite> script;
    std::optional<std::chrono::milliseconds> pong_after;
    std::string message;  // the one text the case sends, whole
    bool lost;            // silent after its script; else it answers every ping, late
  };
  std::vector<Case> cases;
  cases.push_back({"one message, then silence", {{700ms, peer::server_frame(0x81, fragmented_text)}}, std::nullopt,
                   fragmented_text, true});
  {
    // 40 pieces 50 ms apart: two seconds for one message.
    const std::string frame = peer::server_frame(0x81, long_text);
    std::vector<peer::RawWrite> trickle;
    const std::size_t piece = frame.size() / 40 + 1;
    for (std::size_t at = 0; at < frame.size(); at += piece) trickle.push_back({50ms, frame.substr(at, piece)});
    cases.push_back({"a long message trickled", std::move(trickle), std::nullopt, long_text, true});
  }
  {
    // Six fragments 500 ms apart: each gap is more than a third of the limit, none is the limit.
    std::vector<peer::RawWrite> fragments;
    const std::string_view text = fragmented_text;
    const std::size_t piece = text.size() / 6 + 1;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const bool first = at == 0;
      const bool last = at + piece >= text.size();
      fragments.push_back({500ms, peer::server_frame(static_cast<std::uint8_t>((last ? 0x80 : 0) | (first ? 1 : 0)),
                                                     text.substr(at, piece))});
    }
    cases.push_back({"a message in fragments", std::move(fragments), std::nullopt, fragmented_text, true});
  }
  // Each pong comes half a second after its ping, within the limit but after a third of it.
  cases.push_back({"pongs that come late", {}, 500ms, {}, false});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    peer::RawWsPeer service({c.script, c.pong_after});
    WsClientOptions options;
    options.idle_limit = limit;
    std::optional<CapturedOutput> captured(std::in_place);
    connect(service.url(), "t", options);
    const bool connected = wait_states(2);
    // Each script takes three seconds at most; a case that is not lost is watched for three.
    const bool lost = wait_states(3, c.lost ? 3000ms + limit + 1500ms : 3000ms);
    const auto messages = app.payloads("incoming-message");
    end_session();
    const auto err = lines_of(captured->err());
    captured.reset();
    ASSERT_TRUE(connected);
    const auto pings = service.frames_of(peer::RawWsPeer::kPing);
    if (!c.lost) {
      EXPECT_FALSE(lost);
      EXPECT_TRUE(err.empty()) << err.front();
      EXPECT_GE(pings.size(), 2u);
      continue;
    }
    ASSERT_TRUE(lost);
    EXPECT_EQ(messages, (std::vector<std::string>{c.message}));
    const auto last_write = service.last_write();
    ASSERT_TRUE(last_write);
    const auto quiet = state_time(2) - *last_write;
    EXPECT_GE(quiet, limit - 20ms);
    EXPECT_LE(quiet, limit + 600ms);
    // Of the silence at the end: one ping, after a third of it.
    ASSERT_FALSE(pings.empty());
    EXPECT_GE(pings.back().at - *last_write, limit / 3 - 20ms);
    EXPECT_LE(pings.back().at - *last_write, limit / 3 + 400ms);
    ASSERT_FALSE(err.empty());
    const auto said = idle_line_quiet(err[0]);
    ASSERT_TRUE(said) << err[0];
    EXPECT_GE(*said, limit);
    EXPECT_LE(*said, quiet + 50ms);
  }
}

TEST_F(SessionTest, RetriesAnUnreachableServiceEveryTwoSeconds) {
  WsTestServer server({{peer::refuse()}});
  connect(server.url(), "t");
  ASSERT_TRUE(eventually([&] { return server.connections() >= 3; }, 8000ms));
  const auto at = server.accepted_at();
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(at[i] - at[i - 1], 1900ms) << i;
    EXPECT_LE(at[i] - at[i - 1], 3500ms) << i;
  }
  auto seen = states();
  seen.resize(5);
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "error", "connecting", "error", "connecting"}));
}

TEST_F(SessionTest, TextsQueuedWhileConnectingGoOutOnceConnected) {
  WsTestServer server({{peer::sleep_for(300ms), peer::accept(), peer::await_texts(2), peer::close()}});
  connect(server.url(), "t");
  // The attempt has begun once the TCP connection is there; the handshake waits for the peer.
  ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
  EXPECT_EQ(connection->get_state(), ConnectionState::Connecting);
  ASSERT_TRUE(connection->send("first"));
  ASSERT_TRUE(connection->send("second"));
  ASSERT_TRUE(eventually([&] { return server.received().size() == 2; }));
  EXPECT_EQ(server.received(), (std::vector<std::string>{"first", "second"}));
  // Between the end of that connection and the next attempt no queue takes texts.
  ASSERT_TRUE(eventually([&] { return states().size() >= 3; }));
  ASSERT_TRUE(eventually([&] { return !connection->send("late").has_value(); }, 1000ms));
  EXPECT_EQ(connection->send("late").error(), "Failed to send message: channel closed");
}

// The service reads frames, not messages: a text, however long (a voting status can pass the
// 4 KiB at which a library may cut a message into fragments), leaves as one text frame.
TEST_F(SessionTest, ALongTextLeavesAsOneFrame) {
  FrameRecorder service;
  connect(service.url(), "t");
  ASSERT_TRUE(wait_states(2));
  const std::string text = R"({"action":"destinationAction","data":")" + std::string(53000, 'v') + R"("})";
  ASSERT_TRUE(connection->send(text));
  ASSERT_TRUE(eventually([&] { return !service.frames().empty() && service.frames().back().fin; }));
  const auto frames = service.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 1) << "a text frame";
  EXPECT_EQ(frames[0].payload, text);
  end_session();
}

TEST_F(SessionTest, DisconnectReportsDisconnectedAndNothingAfter) {
  std::vector<std::uint8_t> packet = message_packet(kMixed);
  Script script = {peer::accept()};
  for (int i = 0; i < 50; ++i) {
    script.push_back(peer::send_text(audience_action(packet)));
    script.push_back(peer::sleep_for(5ms));
  }
  WsTestServer server({script});
  connect(server.url(), "t", {}, {RateLimitStrategy::Discard, 2, 1000, {}});
  ASSERT_TRUE(app.wait_count("incoming-osc", 3));
  connection->disconnect();
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "connection-state-changed");
  EXPECT_EQ(events.back().payload, "disconnected");
  EXPECT_EQ(connection->get_state(), ConnectionState::Disconnected);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.events().size(), events.size());
  EXPECT_EQ(connection->send("x").error(), "Not connected");
}

TEST_F(SessionTest, DisconnectSendsWhatWasQueuedThenClosesInOrder) {
  const test::TestCertificate certificate;
  for (const test::TestCertificate* tls : {static_cast<const test::TestCertificate*>(nullptr), &certificate}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    app.clear();
    WsTestServer server({{peer::accept()}}, tls);
    WsClientOptions options;
    if (tls) options.tls = tls->client_context();
    connect(server.url(), "t", options);
    ASSERT_TRUE(wait_states(2));
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i) texts.push_back(fmt::format(R"({{"action":"note","n":{}}})", i));
    std::string out;
    std::string err;
    {
      CapturedOutput output;
      for (const auto& text : texts) (void)connection->send(text);
      connection->disconnect();
      eventually([&] { return !server.endings().empty(); }, 3000ms);
      end_session();
      out = output.out();
      err = output.err();
    }
    EXPECT_EQ(server.received(), texts);
    EXPECT_EQ(server.endings(), (std::vector<std::string>{"close 1000"}));
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    EXPECT_EQ(server.connections(), 1u);
  }
}

// An abort that lands as the opening handshake completes (injected at that step: the
// disconnect's abort is taken before the session goes on) still ends the connection in
// order: the texts queued before it are sent, then the close frame.
TEST_F(SessionTest, AnAbortAsTheHandshakeCompletesStillSendsWhatWasQueued) {
  const test::TestCertificate certificate;
  for (const test::TestCertificate* tls : {static_cast<const test::TestCertificate*>(nullptr), &certificate}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    app.clear();
    WsTestServer server({{peer::accept(), peer::await_texts(2)}}, tls);
    WsClientOptions options;
    if (tls) options.tls = tls->client_context();
    options.after_handshake = [this] {
      (void)connection->send("first");
      (void)connection->send("second");
      connection->disconnect();
    };
    std::optional<CapturedOutput> captured(std::in_place);
    connect(server.url(), "t", options);
    const bool ended = eventually([&] { return !server.endings().empty(); }, 7000ms);
    std::this_thread::sleep_for(100ms);
    const std::string out = captured->out();
    const std::string err = captured->err();
    captured.reset();
    EXPECT_TRUE(ended);
    EXPECT_EQ(server.received(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(server.endings(), (std::vector<std::string>{"close 1000"}));
    EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "disconnected"}));
    EXPECT_EQ(server.connections(), 1u) << "no new attempt after the abort";
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    end_session();
  }
}

std::size_t open_files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SessionTest, APeerThatStopsAnsweringCannotHoldAnEndedSession) {
  // The service takes the connection, then neither reads nor answers for longer than the
  // close time-out: the session's socket is closed at the time-out all the same.
  WsTestServer server({{peer::accept(), peer::sleep_for(2000ms)}});
  WsClientOptions options;
  options.close_timeout = 300ms;
  connect(server.url(), "t", options);
  ASSERT_TRUE(wait_states(2));
  const std::size_t connected = open_files();
  ASSERT_TRUE(connection->send("last words"));
  const auto ended = std::chrono::steady_clock::now();
  connection->disconnect();
  EXPECT_TRUE(eventually([&] { return open_files() < connected; }, 1500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 250ms);
  // Once the service reads again, the text and the close frame sent before the time-out are there.
  EXPECT_TRUE(eventually([&] { return !server.endings().empty(); }, 5000ms));
  EXPECT_EQ(server.received(), (std::vector<std::string>{"last words"}));
}

TEST_F(SessionTest, EachServiceMessageGivesItsEventsAndPacket) {
  const std::string mixed = audience_action(message_packet(kMixed));
  const std::string other = R"({ "action": "vote",  "data": [1, 2] })";
  struct Case {
    const char* name;
    bool conform;
    Script frames;
    std::vector<std::string> events;  // of the session, in order
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::vector<std::string> outgoing;  // of the limiter
    std::vector<std::string> err;  // the second line as a prefix
  };
  const std::vector<Case> cases = {
      {"audience action", false, {peer::send_text(mixed)},
       {R"(incoming-osc {"address":"/a","args":[1,0.5,"x"]})"}, {message_packet(kMixed)},
       {R"(/a [Int(1), Float(0.5), String("x")])"}, {}},
      {"audience action conformed to float", true, {peer::send_text(mixed)},
       {R"(incoming-osc {"address":"/a","args":[1,0.5,"x"]})"},
       {message_packet({"/a", {osc::Arg{1.0f}, osc::Arg{0.5f}, osc::Arg{0.0f}}})},
       {"/a [Float(1.0), Float(0.5), Float(0.0)]"}, {}},
      {"layout state", false,
       {peer::send_text(R"({"data":{"audienceSize":12,"layoutId":"L","controlMap":{"b":2.0,"a":[]}},"action":"setLayoutState"})")},
       {R"(incoming-message setLayoutState: {"audienceIds":null,"audienceSize":12,"controlMap":{"a":[],"b":2.0},"activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":"L","destinationConnectionIds":null})",
        R"(app-state {"audienceSize":12})"},
       {}, {}, {}},
      {"layout state without audience size", false, {peer::send_text(R"({"action":"setLayoutState","data":{}})")},
       {R"(incoming-message setLayoutState: {"audienceIds":null,"audienceSize":null,"controlMap":null,"activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":null,"destinationConnectionIds":null})",
        R"(app-state {"audienceSize":0})"},
       {}, {}, {}},
      {"another action is passed on as received", false, {peer::send_text(other)}, {"incoming-message " + other}, {}, {}, {}},
      {"a bundle is refused", false, {peer::send_text(audience_action(bundle_packet(kMixed)))}, {}, {}, {},
       {"Received message: " + audience_action(bundle_packet(kMixed)), "Error handling message: OSC bundles not supported"}},
      {"Base64 without padding", false, {peer::send_text(R"({"action":"audienceAction","data":"L2EAACwAAAA"})")}, {},
       {}, {},
       {R"(Received message: {"action":"audienceAction","data":"L2EAACwAAAA"})",
        "Error handling message: Failed to decode base64: "}},
      {"not a message", false, {peer::send_text("not json")}, {}, {}, {},
       {"Received message: not json", "Error handling message: "}},
      {"a long frame is echoed cut, saying so", false, {peer::send_text(std::string(5000, 'x'))}, {}, {}, {},
       {"Received message: " + std::string(1000, 'x') + "... (cut at 1000 of 5000 characters)",
        "Error handling message: "}},
      {"a long value of the wrong kind is quoted cut", false,
       {peer::send_text(R"({"action":"setLayoutState","data":")" + std::string(5000, 'y') + R"("})")}, {}, {}, {},
       {R"(Received message: {"action":"setLayoutState","data":")" + std::string(965, 'y') +
            "... (cut at 1000 of 5037 characters)",
        "Error handling message: "}},
      {"terminal controls in a frame are shown escaped", false,
       {peer::send_text("no \x1b]0;PWNED\x07\x1b[2J\nFAKE LINE")}, {}, {}, {},
       {R"(Received message: no \x1b]0;PWNED\x07\x1b[2J\x0aFAKE LINE)", "Error handling message: "}},
      {"binary frames and pings are ignored", false, {peer::send_binary(mixed), peer::ping()}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    *osc.conform_args_to_float->lock() = c.conform;
    Script script = {peer::accept()};
    script.insert(script.end(), c.frames.begin(), c.frames.end());
    script.push_back(peer::send_text(R"({"action":"marker"})"));
    WsTestServer server({script});
    std::optional<CapturedOutput> captured(std::in_place);
    connect(server.url(), "t");
    const bool handled = eventually([&] {
      auto messages = app.payloads("incoming-message");
      return !messages.empty() && messages.back() == R"({"action":"marker"})";
    });
    for (const auto& expected : c.datagrams) {
      auto d = udp.receive(2000ms);
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->bytes, expected);
    }
    eventually([&] { return app.count("outgoing-osc") >= c.outgoing.size(); }, 1000ms);
    end_session();
    const auto err = lines_of(captured->err());
    captured.reset();
    ASSERT_TRUE(handled);

    auto seen = app.timeline({"incoming-osc", "incoming-message", "app-state"});
    ASSERT_FALSE(seen.empty());
    seen.pop_back();  // the marker
    EXPECT_EQ(seen, c.events);
    EXPECT_EQ(app.payloads("outgoing-osc"), c.outgoing);
    ASSERT_EQ(err.size(), c.err.size());
    for (std::size_t i = 0; i < err.size(); ++i) {
      EXPECT_EQ(err[i].rfind(c.err[i], 0), 0u) << err[i];
      // No line shows more than 1,000 characters of what the service sent.
      EXPECT_LE(err[i].size(), 1100u) << err[i].substr(0, 200);
    }
    EXPECT_FALSE(udp.receive(50ms).has_value());
    EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected", "disconnected"})) << "the connection stays";
  }
}

// A burst that the session reads in batches: every datagram goes out once and in order, the
// "incoming-osc" and the "outgoing-osc" events each come in the order read, each action's
// "incoming-osc" before its "outgoing-osc", and a refused action and another message keep
// their places among them.
TEST_F(SessionTest, ABurstKeepsEveryActionAndTheOrderOfItsEvents) {
  constexpr int count = 300;
  const std::string vote = R"({"action":"vote"})";
  const std::string bundle = audience_action(bundle_packet(kMixed));
  Script script = {peer::accept()};
  std::vector<std::string> expected_incoming;
  std::vector<std::string> expected_outgoing;
  for (int i = 0; i < count; ++i) {
    if (i == 100) {
      script.push_back(peer::send_text(vote));
      expected_incoming.push_back("incoming-message " + vote);
      expected_outgoing.push_back("incoming-message " + vote);
    }
    if (i == 200) script.push_back(peer::send_text(bundle));
    const osc::Message m{"/n", {osc::Arg{std::int32_t{i}}}};
    script.push_back(peer::send_text(audience_action(message_packet(m))));
    expected_incoming.push_back(fmt::format(R"(incoming-osc {{"address":"/n","args":[{}]}})", i));
    expected_outgoing.push_back(fmt::format("outgoing-osc /n [Int({})]", i));
  }
  script.push_back(peer::send_text(R"({"action":"marker"})"));
  WsTestServer server({script});
  std::optional<CapturedOutput> captured(std::in_place);
  connect(server.url(), "t");
  for (int i = 0; i < count; ++i) {
    auto d = udp.receive(2000ms);
    ASSERT_TRUE(d.has_value()) << i;
    ASSERT_EQ(d->bytes, message_packet({"/n", {osc::Arg{std::int32_t{i}}}})) << i;
  }
  ASSERT_TRUE(eventually([&] {
    auto messages = app.payloads("incoming-message");
    return !messages.empty() && messages.back() == R"({"action":"marker"})";
  }));
  end_session();
  const auto err = lines_of(captured->err());
  captured.reset();
  auto incoming = app.timeline({"incoming-osc", "incoming-message"});
  auto outgoing = app.timeline({"outgoing-osc", "incoming-message"});
  ASSERT_FALSE(incoming.empty());
  incoming.pop_back();  // the marker
  outgoing.pop_back();
  EXPECT_EQ(incoming, expected_incoming);
  EXPECT_EQ(outgoing, expected_outgoing);
  const auto seen = app.timeline({"incoming-osc", "outgoing-osc"});
  for (int i = 0; i < count; ++i) {
    const auto in = std::find(seen.begin(), seen.end(), fmt::format(R"(incoming-osc {{"address":"/n","args":[{}]}})", i));
    const auto out = std::find(seen.begin(), seen.end(), fmt::format("outgoing-osc /n [Int({})]", i));
    EXPECT_LT(in, out) << i;
  }
  EXPECT_EQ(err, (std::vector<std::string>{"Received message: " + bundle, "Error handling message: OSC bundles not supported"}));
  EXPECT_FALSE(udp.receive(50ms).has_value());
}

// A terminal that nobody reads (paused, or a stuck log collector) holds none of the show's
// traffic: after more lines about bad frames than the pipe and the line queue hold, every
// action still reaches the show, and the lines beyond the queue are counted once the terminal
// takes bytes again.
TEST_F(SessionTest, AnOutputNobodyReadsHoldsNoAction) {
  constexpr int bad = 3000;  // about 3.4 MB of lines: three times what the pipe and the queue hold
  constexpr int actions = 200;
  const std::string undecodable = R"({"action":"audienceAction","data":")" + std::string(1000, '!') + R"("})";
  Script script = {peer::accept()};
  for (int i = 0; i < bad; ++i) script.push_back(peer::send_text(undecodable));
  for (int i = 0; i < actions; ++i) {
    script.push_back(peer::send_text(audience_action(message_packet({"/n", {osc::Arg{std::int32_t{i}}}}))));
  }
  script.push_back(peer::sleep_for(20s));  // the link stays while the output is looked at
  WsTestServer server({script});
  int received = 0;
  UndrainedOutput::Drained drained;
  {
    UndrainedOutput output;
    connect(server.url(), "t");
    while (received < actions && udp.receive(3000ms)) ++received;
    drained = output.drain();
  }
  end_session();
  EXPECT_EQ(received, actions);
  const auto err = lines_of(drained.err);
  const auto said = std::count_if(err.begin(), err.end(), [](const std::string& l) {
    return l.starts_with("Received message: ") || l.starts_with("Error handling message: ");
  });
  std::uint64_t dropped = 0;
  for (const std::string& line : err) {
    unsigned long long n = 0;
    if (std::sscanf(line.c_str(), "%llu lines were dropped while standard error was not being read", &n) == 1) {
      dropped += n;
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(said) + dropped, 2u * bad);
  EXPECT_EQ(lines_of(drained.out), (std::vector<std::string>{"WebSocket connected to " + server.url()}));
}

// Passes events on to the recording app, calling `before` with each event's name first.
class HookedApp final : public EventEmitter {
 public:
  HookedApp(RecordingApp& app, std::function<void(std::string_view)> before)
      : app_(app), before_(std::move(before)) {}
  void emit(std::string_view event, boost::json::value payload) override {
    before_(event);
    app_.emit(event, std::move(payload));
  }

 private:
  RecordingApp& app_;
  std::function<void(std::string_view)> before_;
};

Script burst_of_actions(Script script, int count) {
  for (int i = 0; i < count; ++i)
    script.push_back(peer::send_text(audience_action(message_packet({"/n", {osc::Arg{std::int32_t{i}}}}))));
  return script;
}

// An action is announced before its datagram can reach the target: when the k-th
// "incoming-osc" goes out, the peer holds at most the k datagrams before it.
TEST_F(SessionTest, EachActionIsAnnouncedBeforeItsDatagramLeaves) {
  constexpr int count = 200;
  Script script = burst_of_actions({peer::accept()}, count);
  script.push_back(peer::send_text(R"({"action":"marker"})"));
  WsTestServer server({script});
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> arrived;
  std::vector<std::size_t> at_incoming;  // datagrams arrived by each "incoming-osc"
  HookedApp watching(app, [&](std::string_view event) {
    if (event != "incoming-osc") return;
    std::lock_guard lock(mutex);
    while (auto d = udp.receive(0ms)) arrived.push_back(std::move(d->bytes));
    at_incoming.push_back(arrived.size());
  });
  connect_through(watching, server.url());
  const bool handled = app.wait_count("incoming-message", 1);
  end_session();  // before `watching` goes
  ASSERT_TRUE(handled);
  while (arrived.size() < count) {
    auto d = udp.receive(2000ms);
    if (!d) break;
    arrived.push_back(std::move(d->bytes));
  }
  ASSERT_EQ(arrived.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(arrived[i], message_packet({"/n", {osc::Arg{std::int32_t{i}}}})) << i;
  ASSERT_EQ(at_incoming.size(), static_cast<std::size_t>(count));
  for (std::size_t k = 0; k < at_incoming.size(); ++k) {
    if (at_incoming[k] <= k) continue;
    ADD_FAILURE() << "incoming-osc " << k << " came when the peer had " << at_incoming[k] << " datagrams";
    break;
  }
}

// Holds the OSC output's socket, as a send to a host name whose lookup hangs does: every
// send waits until the holder goes, or 5 s at most.
class HeldSocket {
 public:
  explicit HeldSocket(const OscSettings& osc)
      : thread_([this, socket = osc.socket] {
          auto held = socket->lock();
          gate_.pass();
        }) {
    gate_.wait_arrived(5000ms);
  }
  ~HeldSocket() {
    gate_.open();
    thread_.join();
  }

 private:
  test::HoldGate gate_{5000ms};
  std::thread thread_;
};

// A disconnect while the first send of a burst hangs and batches of it wait behind that send:
// the disconnect returns at once, and what the session still holds or reads is dropped
// without a line.
TEST_F(SessionTest, DisconnectDuringAHangingSendReturnsAtOnceAndDropsTheRestUnsaid) {
  WsTestServer server({burst_of_actions({peer::accept(), peer::send_text(R"({"action":"hello"})")}, 300)});
  // The session pauses on the first message, so the burst is waiting to be read once it goes
  // on: its batches go to the sending lane.
  std::atomic<bool> paused{false};
  HookedApp pausing(app, [&](std::string_view event) {
    if (event == "incoming-message" && !paused.exchange(true)) std::this_thread::sleep_for(300ms);
  });
  std::optional<CapturedOutput> captured(std::in_place);
  std::chrono::steady_clock::duration took{};
  {
    HeldSocket held(osc);
    connect_through(pausing, server.url());
    // Announced, so the first send has begun and hangs; the session fills the lane meanwhile.
    EXPECT_TRUE(app.wait_count("incoming-osc", 1, 2000ms));
    std::this_thread::sleep_for(50ms);
    // As ws_disconnect does: the session ends, then the object goes.
    const auto disconnecting = std::chrono::steady_clock::now();
    connection->disconnect();
    connection.reset();
    took = std::chrono::steady_clock::now() - disconnecting;
  }
  // The session reads on until the abort reaches it: give it the time to.
  std::this_thread::sleep_for(200ms);
  end_session();  // before `pausing` goes
  const std::string err = captured->err();
  captured.reset();
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(err, "");
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
}

// Batches handed to the sending lane leave in the order read, behind what the lane already
// holds; a batch sent at once never overtakes them, a settling flush returns only once the
// lane is done, and more batches than the lane queues make the reader wait, not drop any.
TEST(ActionBatchLane, BatchesLeaveInTheOrderReadWhicheverThreadSendsThem) {
  auto runtime = std::make_unique<Runtime>(2);
  RecordingApp app;
  auto events = std::make_shared<SessionEvents>(app);
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::uint8_t>, std::thread::id>> sent;
  // A slow output, so the lane is still busy while the reader goes on.
  PacketSender sender = [&](std::span<const std::span<const std::uint8_t>> packets, std::span<Status> results) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      sent.emplace_back(std::vector<std::uint8_t>(packets[i].begin(), packets[i].end()), std::this_thread::get_id());
      results[i] = {};
    }
  };
  auto limiter = RateLimiter::start(boost::asio::make_strand(runtime->executor()),
                                    {RateLimitStrategy::None, 600000, 1000, {}}, events, sender);
  auto batch = std::make_shared<ActionBatch>(boost::asio::make_strand(runtime->executor()), runtime->send_lane(),
                                             events, limiter);
  int next = 0;
  auto read = [&](int n) {
    for (int k = 0; k < n; ++k, ++next) {
      QueuedMessage& slot = batch->slot();
      slot.message = {"/n", {osc::Arg{std::int32_t{next}}}};
      slot.packet = message_packet(slot.message);
      batch->incoming() = std::to_string(next);
      batch->commit();
    }
  };
  using Flush = ActionBatch::Flush;
  read(5);
  batch->flush(Flush::Behind);
  read(1);
  batch->flush(Flush::CaughtUp);  // the lane is still sending: queued behind it
  for (std::size_t b = 0; b < ActionBatch::lane_depth + 2; ++b) {
    read(4);
    batch->flush(Flush::Behind);
  }
  batch->flush(Flush::Settled);
  events->emit_text("incoming-message", "after the lane");
  read(1);
  batch->flush(Flush::CaughtUp);  // the lane is idle: sent here

  // Each batch is announced whole before its datagrams leave.
  std::vector<std::string> expected;
  int first = 0;
  for (int size : {5, 1, 4, 4, 4, 4, 4, 0, 1}) {
    if (size == 0) expected.push_back("incoming-message after the lane");
    for (int i = first; i < first + size; ++i) expected.push_back(fmt::format("incoming-osc {}", i));
    for (int i = first; i < first + size; ++i) expected.push_back(fmt::format("outgoing-osc /n [Int({})]", i));
    first += size;
  }
  ASSERT_EQ(first, next);
  EXPECT_EQ(app.timeline({"incoming-osc", "outgoing-osc", "incoming-message"}), expected);
  std::lock_guard lock(mutex);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(next));
  for (int i = 0; i < next; ++i) EXPECT_EQ(sent[i].first, message_packet({"/n", {osc::Arg{std::int32_t{i}}}})) << i;
  EXPECT_NE(sent.front().second, std::this_thread::get_id()) << "a batch read while behind goes to the lane";
  EXPECT_EQ(sent.back().second, std::this_thread::get_id()) << "a batch read when caught up goes out at once";
  limiter->stop();
}

// An action that a stopped limiter refuses is reported with its frame, as any other failure
// is, unless the session has ended; an action already held when the limiter stops goes
// without a word, as the limiter's own pending entries do.
TEST(ActionBatchRefused, ARefusedActionIsReportedWithItsFrameUnlessTheSessionEnded) {
  const std::string action = audience_action(message_packet(kMixed));
  const std::string announced = R"(incoming-osc {"address":"/a","args":[1,0.5,"x"]})";
  struct Case {
    const char* name;
    bool held_first;     // the action is held before the limiter stops
    bool session_ended;  // the session's events are closed before the limiter stops
    const char* error;   // what handling the action gives; empty: success
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"the limiter stopped, the session goes on", false, false, "Failed to queue message: channel closed", {announced}},
      {"the session ended", false, true, "", {}},
      {"held when the limiter stopped", true, false, "", {}},
      {"held when the session ended", true, true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_unique<Runtime>(2);
    RecordingApp app;
    UdpReceiver udp;
    OscSettings osc{"127.0.0.1", std::to_string(udp.port()), false};
    auto events = std::make_shared<SessionEvents>(app);
    auto limiter = RateLimiter::start(boost::asio::make_strand(runtime->executor()),
                                      {RateLimitStrategy::None, 600000, 1000, {}}, events,
                                      make_send_and_broadcast(osc, make_cell<WsServer>()));
    auto batch = std::make_shared<ActionBatch>(boost::asio::make_strand(runtime->executor()), runtime->send_lane(),
                                               events, limiter);
    SessionScratch scratch;
    Status handled;
    std::string err;
    {
      CapturedOutput output;
      if (c.held_first) handled = handle_session_message(action, *events, osc, *batch, scratch);
      if (c.session_ended) events->close();
      limiter->stop();
      if (!c.held_first) handled = handle_session_message(action, *events, osc, *batch, scratch);
      batch->flush();
      err = output.err();
    }
    EXPECT_EQ(handled ? std::string() : handled.error(), c.error);
    EXPECT_EQ(err, "");
    EXPECT_EQ(app.timeline({"incoming-osc", "outgoing-osc"}), c.events);
    EXPECT_FALSE(udp.receive(50ms).has_value());
    batch->close();
    runtime->shutdown();
  }
}

// Each refusal names its cause, so that a missing CA, a wrong host and an expired certificate
// can be told apart.
TEST_F(SessionTest, TlsVerifiesTheCertificateAndTheHostName) {
  using Validity = test::TestCertificate::Validity;
  const test::TestCertificate good("IP:127.0.0.1");
  const test::TestCertificate by_name("DNS:localhost");
  const test::TestCertificate wrong_name("DNS:other.invalid");
  const test::TestCertificate expired("IP:127.0.0.1", Validity::Expired);
  struct Case {
    const char* name;
    const test::TestCertificate* served;
    bool trusted;
    const char* host;
    const char* failure;  // empty: connects
  };
  const std::string refused = "Failed to connect: TLS handshake: certificate verify failed (SSL routines): ";
  const std::vector<Case> cases = {
      {"trusted certificate for the address", &good, true, "127.0.0.1", ""},
      {"trusted certificate for the host name", &by_name, true, "localhost", ""},
      {"address the certificate does not name", &wrong_name, true, "127.0.0.1", "IP address mismatch"},
      {"host name the certificate does not name", &wrong_name, true, "localhost", "hostname mismatch"},
      {"self-signed certificate nobody trusts", &good, false, "127.0.0.1", "self-signed certificate"},
      {"expired certificate", &expired, true, "127.0.0.1", "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    WsTestServer server({{peer::accept(), peer::send_text(R"({"action":"hello"})")}}, c.served);
    WsClientOptions options;
    if (c.trusted) options.tls = c.served->client_context();
    std::optional<CapturedOutput> captured(std::in_place);
    connect(fmt::format("wss://{}:{}", c.host, server.port()), "t", options);
    const bool reached = wait_states(2);
    if (!*c.failure) app.wait_count("incoming-message", 1);
    end_session();
    const auto err = lines_of(captured->err());
    captured.reset();
    ASSERT_TRUE(reached);
    if (!*c.failure) {
      EXPECT_EQ(states()[1], "connected");
      EXPECT_EQ(app.payloads("incoming-message"), (std::vector<std::string>{R"({"action":"hello"})"}));
      EXPECT_TRUE(err.empty());
      continue;
    }
    EXPECT_EQ(states()[1], "error");
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], refused + c.failure);
  }
}

// A service that offers only TLS 1.0 or 1.1 is refused in the TLS handshake, before the request
// that carries the token goes out; the same certificate over a current version connects.
TEST_F(SessionTest, TlsBelowVersionOnePointTwoIsRefused) {
  using Key = test::TestCertificate::Key;
  using test::TlsVersions;
  const test::TestCertificate rsa("IP:127.0.0.1", test::TestCertificate::Validity::Current, Key::Rsa);
  struct Case {
    const char* name;
    TlsVersions versions;
    const char* failure;  // empty: connects
  };
  const std::string refused = "Failed to connect: TLS handshake: tlsv1 alert protocol version (SSL routines)";
  const std::vector<Case> cases = {
      {"TLS 1.0 only", TlsVersions::Only1_0, refused.c_str()},
      {"TLS 1.1 only", TlsVersions::Only1_1, refused.c_str()},
      {"current versions", TlsVersions::Default, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    WsTestServer server({{peer::accept()}}, &rsa, c.versions);
    WsClientOptions options;
    options.tls = rsa.client_context();
    std::optional<CapturedOutput> captured(std::in_place);
    connect(server.url(), "t", options);
    const bool reached = wait_states(2);
    end_session();
    const auto err = lines_of(captured->err());
    captured.reset();
    ASSERT_TRUE(reached);
    if (!*c.failure) {
      EXPECT_EQ(states()[1], "connected");
      EXPECT_TRUE(err.empty());
      continue;
    }
    EXPECT_EQ(states()[1], "error");
    EXPECT_EQ(err.empty() ? "" : err[0], c.failure);
    EXPECT_TRUE(server.targets().empty());
  }
}

TEST_F(SessionTest, AnAttemptThatRunsOutOfTimeFails) {
  const test::TestCertificate certificate;
  struct Case {
    const char* name;
    const test::TestCertificate* tls;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"WebSocket handshake", nullptr, "Failed to connect: WebSocket handshake: The socket was closed due to a timeout"},
      {"TLS handshake", &certificate, "Failed to connect: TLS handshake: The socket was closed due to a timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    WsTestServer server({{peer::silent()}}, c.tls);
    WsClientOptions options;
    options.attempt_timeout = 300ms;
    if (c.tls) options.tls = c.tls->client_context();
    std::optional<CapturedOutput> captured(std::in_place);
    const auto started = std::chrono::steady_clock::now();
    connect(server.url(), "t", options);
    const bool reached = wait_states(2, 3000ms);
    const auto took = std::chrono::steady_clock::now() - started;
    end_session();
    const auto err = lines_of(captured->err());
    captured.reset();
    ASSERT_TRUE(reached);
    EXPECT_EQ(states()[1], "error");
    EXPECT_GE(took, 250ms);
    EXPECT_LE(took, 2000ms);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], c.failure);
  }
}

TEST_F(SessionTest, TheSchemeIsReadWithoutRegardToCase) {
  const test::TestCertificate certificate;
  for (const std::string scheme : {"WS", "Ws", "WSS", "wSs"}) {
    SCOPED_TRACE(scheme);
    app.clear();
    const bool tls = scheme.size() == 3;
    WsTestServer server({{peer::accept()}}, tls ? &certificate : nullptr);
    WsClientOptions options;
    if (tls) options.tls = certificate.client_context();
    const std::string url = scheme + server.url().substr(server.url().find(':'));
    std::string err;
    bool reached = false;
    {
      CapturedOutput output;
      connect(url, "t", options);
      reached = wait_states(2);
      end_session();
      err = output.err();
    }
    ASSERT_TRUE(reached);
    EXPECT_EQ(states()[1], "connected") << err;
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/?qeToken=t"}));
  }
}

TEST_F(SessionTest, AServiceThatNeverAnswersTheHandshakeFailsTheAttemptAfterTenSeconds) {
  WsTestServer server({{peer::silent()}});
  std::string err;
  bool reached = false;
  const auto started = std::chrono::steady_clock::now();
  {
    CapturedOutput output;
    connect(server.url(), "t");  // the program's own limit
    reached = wait_states(2, 14000ms);
    end_session();
    err = output.err();
  }
  ASSERT_TRUE(reached);
  EXPECT_EQ(states()[1], "error");
  const auto took = state_time(1) - started;
  EXPECT_GE(took, 9900ms);
  EXPECT_LE(took, 12000ms);
  EXPECT_EQ(lines_of(err).at(0), "Failed to connect: WebSocket handshake: The socket was closed due to a timeout");
}

TEST_F(SessionTest, AnUnusableSocketUrlIsAFailedAttempt) {
  // An empty text is kept as given and tried like any other.
  const std::vector<std::string> urls = {"http://127.0.0.1:9", "not a url", "ws://", ""};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    app.clear();
    std::optional<CapturedOutput> captured(std::in_place);
    connect(url, "t");
    // Up to the retry: ending the session right after "error" could come before the task
    // decides to retry, and it would then rightly say it is not retrying.
    const bool reached = wait_states(3, 8000ms);
    end_session();
    const auto out = lines_of(captured->out());
    const auto err = lines_of(captured->err());
    captured.reset();
    ASSERT_TRUE(reached);
    auto seen = states();
    seen.resize(3);
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "error", "connecting"}));
    // The retry may have failed too before the session ended: its lines repeat the first.
    ASSERT_FALSE(err.empty());
    for (const auto& line : err) EXPECT_EQ(line.rfind("Failed to connect: invalid socket URL: ", 0), 0u) << line;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "Connection failed, retrying in 2 seconds...");
    for (std::size_t i = 1; i < out.size(); ++i)
      EXPECT_TRUE(out[i] == out[0] || out[i] == "Reconnection disabled, exiting") << out[i];
  }
}

TEST_F(SessionTest, TheTokenNeverReachesTheOutput) {
  const std::string token = "SECRET-token-4711";
  const test::TestCertificate wrong_name("DNS:other.invalid");
  WsTestServer plain({{peer::accept(), peer::send_text("not json " + std::string(8, 'x')), peer::close()},
                      {peer::refuse()}});
  WsTestServer tls({{peer::accept()}}, &wrong_name);
  std::optional<CapturedOutput> captured(std::in_place);
  connect(plain.url(), token);
  const bool plain_done = wait_states(6, 8000ms);  // connecting connected disconnected connecting error connecting
  connection->disconnect();
  WsClientOptions options;
  options.tls = wrong_name.client_context();
  connect(tls.url() + "/path", token, options);
  const bool tls_done = wait_states(9);
  end_session();
  const std::string out = captured->out();
  const std::string err = captured->err();
  captured.reset();
  ASSERT_TRUE(plain_done);
  ASSERT_TRUE(tls_done);
  EXPECT_NE(err.find("Failed to connect: "), std::string::npos);
  EXPECT_NE(out.find("WebSocket connected to " + plain.url()), std::string::npos);
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
  for (const auto& e : app.events()) EXPECT_EQ(boost::json::serialize(e.payload).find("SECRET"), std::string::npos);
  EXPECT_EQ(plain.targets().front(), "/?qeToken=" + token);
}

}  // namespace
}  // namespace pellix
