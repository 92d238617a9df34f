#pragma once
// A real WebSocket client on 127.0.0.1, driven from the test thread, for tests of the local
// WebSocket server and of everything that broadcasts through it. Every step is bounded: a
// step that does not finish in time closes the socket and reports timed_out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

namespace pellix::testing {

class WsTestClient {
 public:
  using error_code = boost::system::error_code;
  static constexpr std::chrono::milliseconds kStepTimeout{5000};

  // Connects the TCP socket only (throws when nobody listens); handshake() makes it a
  // WebSocket.
  explicit WsTestClient(std::uint16_t port);

  // Connected and through the opening handshake (a failed handshake fails the test).
  static std::unique_ptr<WsTestClient> connected(std::uint16_t port);

  error_code handshake();

  // The next text from the server; none on error or when nothing comes in time.
  std::optional<std::string> read(std::chrono::milliseconds timeout = kStepTimeout);

  error_code send(const std::string& message);
  error_code ping(const std::string& payload);
  // Closing handshake: sends a close frame and waits for the server's.
  error_code close();

  // Records the payload of every pong that arrives during later steps in `pongs`.
  void watch_pongs();
  std::vector<std::string> pongs;

  // "127.0.0.1:{port}" of this end, as the server names its client.
  const std::string& address() const { return address_; }
  boost::asio::ip::tcp::socket& socket() { return ws_.next_layer(); }

 private:
  error_code run(const std::function<void(std::function<void(error_code)>)>& start,
                 std::chrono::milliseconds timeout = kStepTimeout);

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  std::string address_;
};

}  // namespace pellix::testing
