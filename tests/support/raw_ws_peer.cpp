/*
 * Serves scripted WebSocket connections on loopback from one background thread that runs an
 * io_context. accept_loop() starts serve() for each connection; serve() answers the upgrade,
 * starts run_script() beside itself, then parses client frames until the stream ends. Results go
 * into Impl under its mutex, and the test's thread reads them back as copies through the
 * accessors. The destructor stops the io_context and joins the thread before Impl goes.
 */
#include "support/raw_ws_peer.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/codec/base64.hpp"

namespace pellix::test {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// Errors come back as values beside the result, so a dropped connection is an ordinary branch in
// these coroutines and not an exception.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// The handshake answer of RFC 6455: SHA-1 over the client's key with the protocol's fixed GUID
// appended, in base64. The 20 digest bytes give 28 characters.
std::string accept_key(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return base64_encode(std::span<const std::uint8_t>(digest, size));
}

}  // namespace

// The length takes the shortest of three forms, big-endian: 5 is the single byte 5; 300 is 126,
// 0x01, 0x2C; 70000 is 127 and eight bytes ending in 0x01, 0x11, 0x70. The mask bit stays clear,
// as a server's frames require.
std::string server_frame(std::uint8_t first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  frame.append(payload);
  return frame;
}

struct RawWsPeer::Impl {
  RawPeerOptions options;

  // Guards the fields from accepted to client_closed, which the server's thread writes and the
  // test's thread reads.
  mutable std::mutex mutex;
  std::size_t accepted = 0;
  std::vector<Frame> frames;
  std::optional<Clock::time_point> upgraded;
  std::optional<Clock::time_point> last_write;
  std::optional<Clock::time_point> client_closed;

  // Declared after what its coroutines record into, so that their frames, which go with it,
  // find those members still there.
  net::io_context io;
  // Bound and listening once Impl is constructed, so a client can connect even before the server's
  // thread runs.
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // on the server's thread only
  std::thread thread;
};

namespace {

using Impl = RawWsPeer::Impl;

// Socket and bytes are taken by value: the coroutine is detached and outlives the call that
// spawned it. A failed write is ignored.
net::awaitable<void> write_later(std::shared_ptr<tcp::socket> socket, std::chrono::milliseconds after,
                                 std::string bytes) {
  net::steady_timer timer(socket->get_executor(), after);
  co_await timer.async_wait(use_tuple);
  co_await net::async_write(*socket, net::buffer(bytes), use_tuple);
}

net::awaitable<void> run_script(Impl* impl, std::shared_ptr<tcp::socket> socket, bool first) {
  for (const RawWrite& write : impl->options.script) {
    // The timer starts once the previous write has finished, so delays add up: 50 ms and then 100
    // ms put the second write at 150 ms or later.
    net::steady_timer timer(socket->get_executor(), write.after);
    co_await timer.async_wait(use_tuple);
    auto [ec, n] = co_await net::async_write(*socket, net::buffer(write.bytes), use_tuple);
    (void)n;
    // A failed write ends the script, and last_write keeps the time of the last one that
    // succeeded.
    if (ec) co_return;
    if (first) {
      std::lock_guard lock(impl->mutex);
      impl->last_write = RawWsPeer::Clock::now();
    }
  }
}

net::awaitable<void> serve(Impl* impl, std::shared_ptr<tcp::socket> socket, bool first) {
  std::string in;
  // head counts the bytes through the blank line; the read may have taken more than that into
  // `in`.
  auto [ec, head] = co_await net::async_read_until(*socket, net::dynamic_buffer(in), "\r\n\r\n", use_tuple);
  if (ec) co_return;
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = in.find(name);
  // Without a key in the request head there is no answer, and the connection stays open because
  // impl->sockets still holds it.
  if (at == std::string::npos || at > head) co_return;
  const auto end = in.find("\r\n", at);
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                            accept_key(std::string_view(in).substr(at + name.size(), end - at - name.size())) +
                            "\r\n\r\n";
  auto [write_ec, written] = co_await net::async_write(*socket, net::buffer(reply), use_tuple);
  (void)written;
  if (write_ec) co_return;
  if (first) {
    std::lock_guard lock(impl->mutex);
    impl->upgraded = RawWsPeer::Clock::now();
  }
  in.erase(0, head);  // bytes past the request belong to the first frame
  // Runs as its own coroutine, so client frames are read and timed while the script waits or
  // writes.
  net::co_spawn(socket->get_executor(), run_script(impl, socket, first), net::detached);

  // Hands out exactly n bytes, or nullopt when the stream ends first. A read may bring more than
  // was asked for; the surplus stays in `in` for the next call. For n = 0 it returns an empty
  // string without reading, as an empty payload needs.
  auto take = [&](std::size_t n) -> net::awaitable<std::optional<std::string>> {
    if (in.size() < n) {
      auto [read_ec, got] =
          co_await net::async_read(*socket, net::dynamic_buffer(in), net::transfer_at_least(n - in.size()), use_tuple);
      (void)got;
      if (read_ec || in.size() < n) co_return std::nullopt;
    }
    std::string out = in.substr(0, n);
    in.erase(0, n);
    co_return out;
  };
  for (;;) {
    auto header = co_await take(2);
    if (!header) break;
    const auto b0 = static_cast<unsigned char>((*header)[0]);
    const auto b1 = static_cast<unsigned char>((*header)[1]);
    // Seven bits of length, where 126 and 127 announce a longer one in the next 2 or 8 bytes:
    // 0x01, 0x2C folds to 1 * 256 + 44 = 300.
    std::uint64_t size = b1 & 0x7F;
    if (size >= 126) {
      auto extended = co_await take(size == 126 ? 2 : 8);
      if (!extended) break;
      size = 0;
      for (const char c : *extended) size = (size << 8) | static_cast<unsigned char>(c);
    }
    // An empty string means the frame is unmasked; nullopt means the stream ended inside the mask.
    std::optional<std::string> mask = std::string();
    if ((b1 & 0x80) != 0) mask = co_await take(4);
    if (!mask) break;
    auto payload = co_await take(static_cast<std::size_t>(size));
    if (!payload) break;
    for (std::size_t i = 0; !mask->empty() && i < payload->size(); ++i) (*payload)[i] ^= (*mask)[i % 4];
    const int opcode = b0 & 0x0F;
    // 0x8A is a final pong frame carrying the ping's payload. It is sent from a coroutine of its
    // own so that the delay does not hold up reading, and built before the payload is moved into
    // the record below.
    if (opcode == RawWsPeer::kPing && impl->options.pong_after && payload->size() < 126) {
      net::co_spawn(socket->get_executor(),
                    write_later(socket, *impl->options.pong_after, server_frame(0x8A, *payload)), net::detached);
    }
    if (first) {
      std::lock_guard lock(impl->mutex);
      // Fragments are not joined: each gets its own record, continuations with opcode 0. A close
      // frame is recorded like the others and does not end the loop.
      impl->frames.push_back({(b0 & 0x80) != 0, opcode, std::move(*payload), RawWsPeer::Clock::now()});
    }
  }
  // Reached when a read fails, between frames or in the middle of one.
  if (first) {
    std::lock_guard lock(impl->mutex);
    impl->client_closed = RawWsPeer::Clock::now();
  }
  // The socket stays open: the client is the one to end it.
}

net::awaitable<void> accept_loop(Impl* impl) {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(impl->io);
    auto [ec] = co_await impl->acceptor.async_accept(*socket, use_tuple);
    if (ec) co_return;
    // Keeps the connection open after its coroutines have finished.
    impl->sockets.push_back(socket);
    bool first = false;
    {
      std::lock_guard lock(impl->mutex);
      // Post-increment: the first connection sees 0 and becomes the recorded one, later ones are
      // only counted.
      first = impl->accepted++ == 0;
    }
    net::co_spawn(impl->io, serve(impl, socket, first), net::detached);
  }
}

}  // namespace

RawWsPeer::RawWsPeer(RawPeerOptions options) : impl_(std::make_unique<Impl>()) {
  // Set before the thread starts and not changed afterwards, so the coroutines read the options
  // without the lock.
  impl_->options = std::move(options);
  net::co_spawn(impl_->io, accept_loop(impl_.get()), net::detached);
  // The pending accept keeps run() from returning while no client is connected.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RawWsPeer::~RawWsPeer() {
  // The coroutines still waiting (a script's timer, a read) go with the io_context.
  net::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& socket : impl->sockets) socket->close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

std::string RawWsPeer::url() const { return fmt::format("ws://127.0.0.1:{}", impl_->acceptor.local_endpoint().port()); }

std::size_t RawWsPeer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<RawWsPeer::Frame> RawWsPeer::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

// Filters the copy that frames() returns, so the lock is not held meanwhile.
std::vector<RawWsPeer::Frame> RawWsPeer::frames_of(int opcode) const {
  auto all = frames();
  std::erase_if(all, [opcode](const Frame& f) { return f.opcode != opcode; });
  return all;
}

std::optional<RawWsPeer::Clock::time_point> RawWsPeer::upgraded() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgraded;
}

std::optional<RawWsPeer::Clock::time_point> RawWsPeer::last_write() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_write;
}

std::optional<RawWsPeer::Clock::time_point> RawWsPeer::client_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_closed;
}

}  // namespace pellix::test
