/*
 * Turns Beast's asynchronous WebSocket operations into blocking calls with a time limit. Each step
 * passes run() a function that starts one operation, and run() drives the client's own io_context
 * on the calling thread until that operation completes or the time is up. Between steps nothing
 * runs, so whatever the server sends waits for a later read.
 */
#include "support/ws_test_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pellix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

WsTestClient::WsTestClient(std::uint16_t port) {
  ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const auto local = ws_.next_layer().local_endpoint();
  address_ = fmt::format("{}:{}", local.address().to_string(), local.port());
}

std::unique_ptr<WsTestClient> WsTestClient::connected(std::uint16_t port) {
  auto client = std::make_unique<WsTestClient>(port);
  EXPECT_FALSE(client->handshake()) << "handshake";
  return client;
}

WsTestClient::error_code WsTestClient::handshake() {
  return run([&](auto done) { ws_.async_handshake("127.0.0.1", "/", done); });
}

std::optional<std::string> WsTestClient::read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  if (run([&](auto done) { ws_.async_read(buffer, [done](error_code ec, std::size_t) { done(ec); }); }, timeout))
    return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

WsTestClient::error_code WsTestClient::send(const std::string& message) {
  return run([&](auto done) {
    ws_.async_write(asio::buffer(message), [done](error_code ec, std::size_t) { done(ec); });
  });
}

WsTestClient::error_code WsTestClient::ping(const std::string& payload) {
  return run([&](auto done) { ws_.async_ping(websocket::ping_data(payload.c_str()), done); });
}

WsTestClient::error_code WsTestClient::close() {
  return run([&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
}

// Beast calls this back while a read is processing frames, so after ping() a read has to follow
// before the pong shows up here.
void WsTestClient::watch_pongs() {
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
}

WsTestClient::error_code WsTestClient::run(const std::function<void(std::function<void(error_code)>)>& start,
                                           std::chrono::milliseconds timeout) {
  // Shared with the handler, which may outlive this call if the operation has still not completed
  // when run() gives up.
  auto result = std::make_shared<std::optional<error_code>>();
  start([result](error_code ec) { *result = ec; });
  ioc_.restart();
  ioc_.run_for(timeout);
  if (*result) return **result;
  ws_.next_layer().close();  // timed out: the stream is done for
  // Running once more lets the aborted operation finish while the buffer or message it refers to,
  // held by the caller's frame, still exists.
  ioc_.restart();
  ioc_.run_for(1s);
  return asio::error::timed_out;
}

}  // namespace pellix::testing
