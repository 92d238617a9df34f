#include "routing/ws_server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "support/captured_output.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/ws_test_client.hpp"
#include "support/no_file_left.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using pellix::testing::CapturedOutput;
using pellix::testing::free_tcp_port;
using pellix::testing::WsTestClient;
using pellix::testing::eventually;

std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

class WsServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) output_->dump();
  }

  std::uint64_t clients() const { return server_->status().client_count; }
  bool clients_become(std::uint64_t n) {
    return eventually([&] { return clients() == n; });
  }
  std::size_t lines(std::string_view needle) const { return CapturedOutput::count(output_->out() + output_->err(), needle); }
  bool line_appears(const std::string& needle, std::size_t times = 1) {
    return eventually([&] { return lines(needle) >= times; });
  }

  std::unique_ptr<CapturedOutput> output_ = std::make_unique<CapturedOutput>();
  pellix::Runtime runtime_{4};
  std::unique_ptr<pellix::WsServer> server_ = std::make_unique<pellix::WsServer>();
  std::uint16_t port_ = free_tcp_port();
};

// Every connected client gets each text, in order, as one text frame; a client gets nothing
// that was sent before it connected.
TEST_F(WsServerTest, ClientsReceiveEveryTextSentAfterTheyConnected) {
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  EXPECT_TRUE(line_appears(fmt::format("WebSocket server listening on 0.0.0.0:{}\n", port_)));
  EXPECT_EQ(server_->broadcast(text("L2FhAAAsaQAAAAAB")), 0u) << "no client yet: lost";

  auto first = WsTestClient::connected(port_);
  auto second = WsTestClient::connected(port_);
  ASSERT_TRUE(clients_become(2));
  EXPECT_EQ(lines("New WebSocket client connected: " + first->address() + "\n"), 1u);
  const std::vector<std::string> sent = {"L2IAACwAAAAA", "L2MAACxmAAAAPwAAAA==", "L2QAACxzAAB4AAAAAA=="};
  for (const auto& t : sent) EXPECT_EQ(server_->broadcast(text(t)), 2u);
  for (WsTestClient* client : {first.get(), second.get()}) {
    for (const auto& t : sent) EXPECT_EQ(client->read(), t);
  }

  auto late = WsTestClient::connected(port_);
  ASSERT_TRUE(clients_become(3));
  server_->broadcast(text("bGF0ZQ=="));
  EXPECT_EQ(late->read(), "bGF0ZQ==") << "the late client's first text is the one sent after it joined";
  EXPECT_EQ(first->read(), "bGF0ZQ==");
}

// A client that stops reading only falls behind in its own subscription: the broadcasts do
// not wait for it, the other client keeps up, and the slow one is told what it lost.
TEST_F(WsServerTest, SlowClientDoesNotSlowTheSender) {
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  auto slow = WsTestClient::connected(port_);  // never reads
  auto fast = WsTestClient::connected(port_);
  ASSERT_TRUE(clients_become(2));

  const auto payload = text(std::string(32 * 1024, 'A'));
  constexpr int kTexts = 3000;  // about 100 MB for the slow client, far beyond its socket buffers
  bool fast_got_last = false;
  std::thread reader([&] {
    for (int received = 0; received <= kTexts; ++received) {
      auto got = fast->read(10s);
      if (!got) return;
      if (*got == "last") {
        fast_got_last = true;
        return;
      }
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTexts; ++i) server_->broadcast(payload);
  const auto spent = std::chrono::steady_clock::now() - start;
  server_->broadcast(text("last"));
  reader.join();
  EXPECT_LT(spent, 2s);
  EXPECT_TRUE(fast_got_last);
  EXPECT_TRUE(line_appears("Client " + slow->address() + " lagged by ")) << "the slow client lags";
  EXPECT_EQ(clients(), 2u);
}

// What is not a WebSocket opening handshake is refused and never counted.
TEST_F(WsServerTest, NonWebSocketRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    std::optional<bool> http_error;  // whether the peer gets an HTTP error response, if that is fixed
  };
  const Case cases[] = {
      {"plain HTTP GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"upgrade to something else", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", true},
      {"not HTTP at all", "hello\r\n\r\n", std::nullopt},
      {"closed before any request", "", false},
  };
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  std::size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestClient raw(port_);
    if (!c.request.empty()) asio::write(raw.socket(), asio::buffer(c.request));
    raw.socket().shutdown(tcp::socket::shutdown_send);
    std::string response;
    error_code ec;
    asio::read(raw.socket(), asio::dynamic_buffer(response), ec);  // until the server closes
    if (c.http_error) {
      EXPECT_EQ(response.rfind("HTTP/1.1 4", 0) == 0, *c.http_error) << response;
    }
    EXPECT_TRUE(line_appears("Client handler error: ", ++refused));
  }
  EXPECT_EQ(clients(), 0u);
  EXPECT_EQ(lines("New WebSocket client connected"), 0u);
}

// Pings are answered with the same payload; what a client sends gets no answer.
TEST_F(WsServerTest, PingIsAnsweredAndClientTextIsIgnored) {
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  auto client = WsTestClient::connected(port_);
  client->watch_pongs();
  ASSERT_TRUE(clients_become(1));
  EXPECT_FALSE(client->ping("abc"));
  EXPECT_FALSE(client->send("hello server"));
  // The pong reaches the client while it reads; broadcast markers until it has come.
  for (int i = 0; i < 50 && client->pongs.empty(); ++i) {
    const std::string marker = "bWFya2Vy" + std::to_string(i);
    server_->broadcast(text(marker));
    ASSERT_EQ(client->read(), marker) << "nothing but the broadcasts comes back";
  }
  EXPECT_EQ(client->pongs, std::vector<std::string>{"abc"});
}

// What a client sends is read with a small limit: a message up to it is dropped as before, a
// larger one closes that client (and only that one) with its line.
TEST_F(WsServerTest, AClientMessageOverTheLimitClosesThatClient) {
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  auto within = WsTestClient::connected(port_);
  auto over = WsTestClient::connected(port_);
  ASSERT_TRUE(clients_become(2));
  EXPECT_EQ(pellix::kWsClientMessageLimit, 64u * 1024u);
  EXPECT_FALSE(within->send(std::string(pellix::kWsClientMessageLimit, 'a')));
  EXPECT_FALSE(over->send(std::string(pellix::kWsClientMessageLimit + 1, 'b')));
  // The server's close frame comes instead of a text; the client's answer ends the connection.
  EXPECT_EQ(over->read(), std::nullopt) << "closed by the server";
  ASSERT_TRUE(clients_become(1));
  EXPECT_TRUE(line_appears("Client " + over->address() + " handler finished\n"));
  EXPECT_EQ(lines(fmt::format("WebSocket error from {}: The WebSocket message exceeded the locally configured limit\n",
                              over->address())),
            1u);
  server_->broadcast(text("c3RpbGw="));
  EXPECT_EQ(within->read(), "c3RpbGw=") << "the client within the limit stays";
  EXPECT_EQ(lines("WebSocket error from " + within->address()), 0u);
}

// The server holds a bounded number of connections, counting those still in their handshake:
// one more is closed as soon as it is accepted, with one line, and a place that frees up is
// taken again.
TEST_F(WsServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  EXPECT_EQ(pellix::WsServerOptions{}.max_clients, 512u);
  pellix::WsServerOptions options;
  options.max_clients = 3;
  server_ = std::make_unique<pellix::WsServer>(options);
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  auto first = WsTestClient::connected(port_);
  auto second = WsTestClient::connected(port_);
  WsTestClient handshaking(port_);  // TCP only for now
  ASSERT_TRUE(clients_become(2));

  WsTestClient refused(port_);  // accepted after the third: connections are taken in order
  EXPECT_TRUE(refused.handshake()) << "closed before its handshake";
  const std::string refusal =
      fmt::format("Refused client {}: the server holds its limit of 3 clients\n", refused.address());
  EXPECT_TRUE(line_appears(refusal));
  EXPECT_EQ(lines("Refused client "), 1u);
  EXPECT_EQ(lines("Client handler error"), 0u);

  ASSERT_FALSE(handshaking.handshake()) << "a connection in its handshake holds its place";
  ASSERT_TRUE(clients_become(3));
  EXPECT_FALSE(first->close());
  ASSERT_TRUE(clients_become(2));
  auto later = WsTestClient::connected(port_);
  ASSERT_TRUE(clients_become(3));
  EXPECT_EQ(lines("Refused client "), 1u);
  server_->broadcast(text("YWxs"));
  for (WsTestClient* client : {second.get(), &handshaking, later.get()}) EXPECT_EQ(client->read(), "YWxs");
}

// Clients get what the open-file limit leaves beside the files kept for the program's own
// work, and never more than the default bound.
TEST(WsServerClientBound, IsTheFileLimitLessTheFilesKeptForTheProgram) {
  EXPECT_EQ(pellix::kFilesKeptFromClients, 128u);
  const struct {
    std::optional<std::uint64_t> file_limit;
    std::size_t bound;
  } cases[] = {
      {std::nullopt, 512}, {1'048'576, 512}, {640, 512}, {639, 511}, {256, 128}, {129, 1}, {128, 0}, {64, 0}, {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_limit ? std::to_string(*c.file_limit) : "no limit");
    EXPECT_EQ(pellix::client_bound_for_file_limit(c.file_limit), c.bound);
  }
}

// A client whose handshake is slow is subscribed from its accept: it gets what was sent
// meanwhile, after a lag report when that was more than the channel holds.
TEST_F(WsServerTest, SlowHandshakeGetsTextsSentSinceAcceptWithLagReport) {
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  WsTestClient client(port_);  // TCP only for now
  ASSERT_TRUE(eventually([&] { return server_->broadcast(text("probe")) == 1; })) << "accepted and subscribed";
  for (int i = 0; i < 150; ++i) server_->broadcast(text(std::to_string(i)));
  ASSERT_FALSE(client.handshake());
  // 151 texts held for it against a capacity of 100: the probe and 0..49 are lost.
  for (int i = 50; i < 150; ++i) ASSERT_EQ(client.read(), std::to_string(i));
  EXPECT_TRUE(line_appears("Client " + client.address() + " lagged by 51 messages\n"));
}

// Stop ends accepting only: connected clients stay, keep receiving and keep being counted; a
// restart on the same port works at once, with those clients still connected.
TEST_F(WsServerTest, ClientsSurviveStopAndStartAndAreCountedWhileConnected) {
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  std::vector<std::unique_ptr<WsTestClient>> old;
  for (int i = 0; i < 3; ++i) old.push_back(WsTestClient::connected(port_));
  ASSERT_TRUE(clients_become(3));

  server_->stop();
  auto stopped = server_->status();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.port, port_);
  EXPECT_EQ(stopped.client_count, 3u);
  EXPECT_THROW(WsTestClient{port_}, boost::system::system_error) << "no longer accepting";
  server_->broadcast(text("YWZ0ZXIgc3RvcA=="));
  for (auto& client : old) EXPECT_EQ(client->read(), "YWZ0ZXIgc3RvcA==");

  const std::string leaving = old[0]->address();
  EXPECT_FALSE(old[0]->close());
  old.erase(old.begin());
  ASSERT_TRUE(clients_become(2));
  EXPECT_TRUE(line_appears("Client " + leaving + " disconnected\n"));
  EXPECT_TRUE(line_appears("Client " + leaving + " handler finished\n"));
  const auto out = output_->out();
  EXPECT_LT(out.find("Client " + leaving + " disconnected"), out.find("Client " + leaving + " handler finished"));

  ASSERT_TRUE(server_->start(port_, runtime_.executor())) << "same port, old clients still connected";
  EXPECT_TRUE(server_->status().running);
  auto fresh = WsTestClient::connected(port_);
  ASSERT_TRUE(clients_become(3));
  server_->broadcast(text("YWdhaW4="));
  for (auto& client : old) EXPECT_EQ(client->read(), "YWdhaW4=");
  EXPECT_EQ(fresh->read(), "YWdhaW4=");

  old[1].reset();  // drops the TCP connection without a closing handshake
  ASSERT_TRUE(clients_become(2));
}

// What the client has received and not read yet.
std::size_t unread_bytes(tcp::socket& socket) {
  asio::socket_base::bytes_readable readable;
  socket.io_control(readable);
  return readable.get();
}

// Whether the client's unread bytes have stopped growing (3 s at most): the connection's
// buffers are full, and a send of the server waits for room.
bool unread_bytes_settle(tcp::socket& socket) {
  std::size_t before = unread_bytes(socket);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = unread_bytes(socket);
    if (now == before && now > 0) return true;
    before = now;
  }
  return false;
}

// A client that resets its connection (a reset, not the end of the stream) is a read error,
// whichever of the server's read and send meets the reset first: its line, and no
// "disconnected" and no failed send. The count drops by one and the other client stays.
TEST_F(WsServerTest, AClientThatResetsItsConnectionIsAReadError) {
  struct Case {
    const char* name;
    std::function<void(WsTestClient&)> before_reset;
  };
  const std::string big(1 << 20, 'b');
  const std::vector<Case> cases = {
      {"right after the handshake", [](WsTestClient&) {}},
      {"with a pong unread", [](WsTestClient& client) {
         EXPECT_FALSE(client.ping("abc"));
         EXPECT_TRUE(eventually([&] { return unread_bytes(client.socket()) > 0; })) << "the pong";
       }},
      {"while a send waits for room", [&](WsTestClient& client) {
         for (int i = 0; i < 40; ++i) server_->broadcast(text(big));  // far more than the buffers hold
         EXPECT_TRUE(unread_bytes_settle(client.socket()));
       }},
  };
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  auto staying = WsTestClient::connected(port_);
  for (const auto& c : cases) {
    // A send that meets the reset races the read that meets it: a few rounds each.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      auto client = WsTestClient::connected(port_);
      ASSERT_TRUE(clients_become(2));
      c.before_reset(*client);
      const std::string peer = client->address();
      // Closing with a linger of zero sends a reset instead of the end of the stream.
      client->socket().set_option(asio::socket_base::linger(true, 0));
      client->socket().close();
      ASSERT_TRUE(clients_become(1));
      EXPECT_TRUE(line_appears("Client " + peer + " handler finished\n"));
      EXPECT_EQ(lines(fmt::format("WebSocket error from {}: Connection reset by peer\n", peer)), 1u);
      EXPECT_EQ(lines("Client " + peer + " disconnected"), 0u);
      EXPECT_EQ(lines("Failed to send to client " + peer), 0u);
      // The client that stays reads what came meanwhile, up to a marker.
      server_->broadcast(text("c3RheQ=="));
      std::optional<std::string> got;
      for (int i = 0; i < 50 && (got = staying->read()) && *got != "c3RheQ=="; ++i) {
      }
      EXPECT_EQ(got, std::optional<std::string>("c3RheQ==")) << "the client that stays";
    }
  }
}

// A start on another port moves the listener: the old port is free at once, the old
// clients keep receiving. Releasing the server ends its clients.
TEST_F(WsServerTest, StartOnAnotherPortMovesTheListener) {
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  auto old = WsTestClient::connected(port_);
  const std::uint16_t other = free_tcp_port();
  ASSERT_TRUE(server_->start(other, runtime_.executor()));
  EXPECT_EQ(server_->status().port, other);
  EXPECT_THROW(WsTestClient{port_}, boost::system::system_error);
  auto moved = WsTestClient::connected(other);
  ASSERT_TRUE(clients_become(2));
  server_->broadcast(text("bW92ZWQ="));
  EXPECT_EQ(old->read(), "bW92ZWQ=");
  EXPECT_EQ(moved->read(), "bW92ZWQ=");

  server_.reset();
  EXPECT_EQ(old->read(), std::nullopt) << "the channel closed with the server";
  EXPECT_TRUE(line_appears("Client " + old->address() + " handler finished\n"));
  EXPECT_TRUE(line_appears("Client " + moved->address() + " handler finished\n"));
}

// A port that is taken: the start fails with the bind error and leaves the server stopped.
TEST_F(WsServerTest, PortInUseFailsTheStart) {
  asio::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  ASSERT_TRUE(server_->start(free_tcp_port(), runtime_.executor()));  // a running server first

  auto started = server_->start(port_, runtime_.executor());
  ASSERT_FALSE(started);
  const std::string expected = fmt::format("Failed to bind 0.0.0.0:{}: Address already in use", port_);
  EXPECT_EQ(started.error(), expected);
  EXPECT_TRUE(line_appears("WebSocket server error: " + expected + "\n"));
  auto status = server_->status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.port, port_);
  EXPECT_EQ(status.client_count, 0u);

  holder.close();
  EXPECT_TRUE(server_->start(port_, runtime_.executor()));
  EXPECT_TRUE(server_->status().running);
}

std::size_t open_files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The server listens on every interface: a connection that never sends its handshake must
// not hold a file for ever. One that completes its handshake has no limit afterwards.
TEST_F(WsServerTest, AConnectionThatNeverCompletesItsHandshakeIsClosedAtTheDeadline) {
  server_ = std::make_unique<pellix::WsServer>(pellix::WsServerOptions{300ms});
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  auto talking = WsTestClient::connected(port_);
  ASSERT_TRUE(clients_become(1));
  asio::io_context ioc;
  std::vector<tcp::socket> silent;
  silent.emplace_back(ioc).open(tcp::v4());  // the reactor's own files are made here
  const std::size_t before = open_files();
  constexpr std::size_t kSilent = 20;
  for (std::size_t i = 1; i < kSilent; ++i) silent.emplace_back(ioc).open(tcp::v4());
  for (auto& socket : silent) socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  // Only the client sides stay open: the server has let go of each of its own.
  EXPECT_TRUE(eventually([&] { return open_files() == before + kSilent - 1; }, 5000ms)) << open_files() - before;
  EXPECT_TRUE(line_appears("Client handler error: The socket was closed due to a timeout\n", kSilent));
  for (auto& socket : silent) {
    char byte;
    error_code ec;
    socket.non_blocking(true);
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_EQ(clients(), 1u);
  std::this_thread::sleep_for(400ms);  // past the handshake limit, counted from its accept
  server_->broadcast(text("c3RpbGwgaGVyZQ=="));
  EXPECT_EQ(talking->read(), "c3RpbGwgaGVyZQ==");
}

// Out of files, accept fails; the server takes the waiting connection once files are free
// again, instead of ending its accept loop while it still reports running.
TEST_F(WsServerTest, AcceptingGoesOnAfterRunningOutOfFiles) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open files (a pipe to probe memory), and fail when none can be.
  GTEST_SKIP() << "no file may be opened while this test runs";
#endif
  ASSERT_TRUE(server_->start(port_, runtime_.executor()));
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().open(tcp::v4());  // every file this client needs exists before the limit
  {
    pellix::testing::NoFileLeft no_file;
    ASSERT_TRUE(no_file.holds());
    error_code connected;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), connected);
    std::this_thread::sleep_for(500ms);  // several accepts fail meanwhile
    ASSERT_TRUE(no_file.restore());
    ASSERT_FALSE(connected);
  }
  error_code handshake = asio::error::timed_out;
  ws.async_handshake("127.0.0.1", "/", [&](error_code ec) { handshake = ec; });
  ioc.run_for(5s);
  ASSERT_FALSE(handshake) << handshake.message();
  ASSERT_TRUE(clients_become(1));
  server_->broadcast(text("YWdhaW4="));
  beast::flat_buffer buffer;
  error_code read = asio::error::timed_out;
  ws.async_read(buffer, [&](error_code ec, std::size_t) { read = ec; });
  ioc.restart();
  ioc.run_for(5s);
  ASSERT_FALSE(read) << read.message();
  EXPECT_EQ(beast::buffers_to_string(buffer.cdata()), "YWdhaW4=");
  EXPECT_TRUE(server_->status().running);
}

TEST_F(WsServerTest, StatusBeforeAnyStart) {
  const auto status = server_->status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.port, 80);
  EXPECT_EQ(status.client_count, 0u);
  if (status.local_ip) {
    EXPECT_TRUE(std::regex_match(*status.local_ip, std::regex(R"(\d{1,3}(\.\d{1,3}){3})")));
  }
  const auto json = pellix::to_json(status);
  std::vector<std::string> keys;
  for (const auto& entry : json) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "port", "clientCount", "localIp"}));
  EXPECT_EQ(json.at("localIp").is_null(), !status.local_ip);
}

}  // namespace
