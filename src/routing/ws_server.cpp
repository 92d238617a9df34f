#include "routing/ws_server.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "platform/net/closable_socket.hpp"
#include "platform/net/local_ip.hpp"
#include "platform/system/line_output.hpp"

namespace pellix {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using ClientCount = std::shared_ptr<std::atomic<std::uint64_t>>;
using OpenConnections = std::shared_ptr<std::atomic<std::size_t>>;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A client's TCP stream, which notes a reset by the client. The kernel reports a reset once,
// to whichever of the pending read and send asks first (the others see the end of the stream
// or a broken pipe), and Beast passes on only the first error it completes with; so a reset
// would show as a failed send, or as the client leaving, whenever a send was under way.
class ClientStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit ClientStream(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  // The reset's error, once a read or a send has met it.
  const error_code& reset() const noexcept { return reset_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return noting_reset(std::forward<Handler>(handler),
                        [buffers](tcp::socket& socket, auto&& self) { socket.async_read_some(buffers, std::move(self)); });
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return noting_reset(std::forward<Handler>(handler),
                        [buffers](tcp::socket& socket, auto&& self) { socket.async_write_some(buffers, std::move(self)); });
  }

 private:
  // Runs `start` on the socket and passes its outcome on, after noting a reset in it.
  template <class Handler, class Start>
  auto noting_reset(Handler&& handler, Start start) {
    return asio::async_compose<Handler, void(error_code, std::size_t)>(
        [this, start, started = false](auto& self, error_code ec = {}, std::size_t size = 0) mutable {
          if (!std::exchange(started, true)) return start(socket_, std::move(self));
          if (ec == asio::error::connection_reset) reset_ = ec;
          self.complete(ec, size);
        },
        handler, socket_);
  }

  tcp::socket socket_;
  error_code reset_;  // used on the client's strand only
};

// The closing handshake's end of the TCP connection, as for a plain socket.
template <class Handler>
void async_teardown(boost::beast::role_type role, ClientStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WebSocket = websocket::stream<ClientStream>;

// Every error of a client's connection is written here, after what failed. An abort (the
// client's other half ended first, or the server stopped) is the expected ending and says
// nothing; a close frame or the end of the stream while reading is the client leaving,
// which has a line of its own. Before the handshake is done they are errors.
void report(const error_code& ec, std::string_view what) {
  if (ec == asio::error::operation_aborted) return;
  eprint_line(fmt::format("{}: {}", what, ec.message()));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// How one side of a client's connection ended. Its line is written once both sides are done,
// when whatever each of them met is known.
struct Ending {
  enum class Kind { left, read_failed, send_failed, channel_closed };
  Kind kind;
  error_code ec;
};

// Takes the client's frames until it leaves. Beast answers pings and close frames itself
// while a read is pending; text, binary and pong frames are dropped.
asio::awaitable<Ending> read_until_gone(WebSocket& ws) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await ws.async_read(buffer, kAwait);
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return Ending{Ending::Kind::left, ec};
    if (ec) co_return Ending{Ending::Kind::read_failed, ec};
    buffer.consume(size);
  }
}

// Sends every broadcast text, one write in flight; the subscription is this client's queue,
// so a client that cannot keep up falls behind in the channel, not in the senders.
asio::awaitable<Ending> send_broadcasts(WebSocket& ws, BroadcastReceiver& subscription, const std::string& peer) {
  for (;;) {
    BroadcastItem item = co_await subscription.recv();
    if (item.kind == BroadcastItem::Kind::closed) co_return Ending{Ending::Kind::channel_closed, {}};
    if (item.kind == BroadcastItem::Kind::lagged) {
      eprint_line(fmt::format("Client {} lagged by {} messages", peer, item.missed));
      continue;
    }
    auto [ec, size] = co_await ws.async_write(asio::buffer(*item.text), kAwait);
    if (ec) co_return Ending{Ending::Kind::send_failed, ec};
  }
}

// The line of the side that ended first. A reset by the client is its read error, whichever
// side met it.
void write_ending(Ending end, const error_code& reset, const std::string& peer) {
  if (reset) end = Ending{Ending::Kind::read_failed, reset};
  switch (end.kind) {
    case Ending::Kind::left: print_line(fmt::format("Client {} disconnected", peer)); break;
    case Ending::Kind::read_failed: report(end.ec, fmt::format("WebSocket error from {}", peer)); break;
    case Ending::Kind::send_failed: report(end.ec, fmt::format("Failed to send to client {}", peer)); break;
    case Ending::Kind::channel_closed: break;
  }
}

// Holds one place among the open connections for as long as its task lives, however it ends.
class OpenConnection {
 public:
  explicit OpenConnection(OpenConnections open) : open_(std::move(open)) {}
  OpenConnection(OpenConnection&& other) noexcept : open_(std::move(other.open_)) {}
  OpenConnection& operator=(OpenConnection&&) = delete;
  ~OpenConnection() {
    if (open_) open_->fetch_sub(1);
  }

 private:
  OpenConnections open_;
};

// One client, on the strand its socket was accepted with: the read side and the send side
// are two coroutines on that strand, so no two operations on the stream ever run at once.
asio::awaitable<void> serve_client(tcp::socket socket, std::string peer, BroadcastReceiver subscription,
                                   ClientCount count, [[maybe_unused]] OpenConnection place,
                                   std::chrono::milliseconds handshake_timeout) {
  using namespace asio::experimental::awaitable_operators;
  WebSocket ws(std::move(socket));
  // A larger message fails the read: the client gets a close frame ("too big") and its task
  // ends with the read error's line.
  ws.read_message_max(kWsClientMessageLimit);
  // The limit holds for the handshake only; an open connection has none, as before.
  ws.set_option(websocket::stream_base::timeout{handshake_timeout, websocket::stream_base::none(), false});
  auto [ec] = co_await ws.async_accept(kAwait);
  if (ec) co_return report(ec, "Client handler error");
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  print_line(fmt::format("New WebSocket client connected: {}", peer));
  count->fetch_add(1);
  ws.text(true);
  ws.auto_fragment(false);  // each text goes out as one frame
  // The side that ends first cancels the other, and both are done when this returns.
  const auto ended = co_await (read_until_gone(ws) || send_broadcasts(ws, subscription, peer));
  write_ending(std::visit([](const Ending& end) { return end; }, ended), ws.next_layer().reset(), peer);
  count->fetch_sub(1);
  print_line(fmt::format("Client {} handler finished", peer));
}

}  // namespace

// The listening socket, shared by the WsServer and its accept task.
struct detail::WsListener {
  explicit WsListener(const Executor& ex) : executor(ex), acceptor(ex) {}

  void close() { acceptor.close(); }

  template <class Token>
  auto async_accept(Strand strand, tcp::endpoint& peer, Token&& token) {
    return acceptor.async_start<void(error_code, tcp::socket)>(
        std::forward<Token>(token),
        [strand, &peer](tcp::acceptor& socket, auto handler) {
          socket.async_accept(strand, peer, std::move(handler));
        },
        [strand](auto handler) { std::move(handler)(asio::error::operation_aborted, tcp::socket(strand)); });
  }

  Executor executor;  // the runtime's: each client gets a strand of its own on it
  ClosableSocket<tcp::acceptor> acceptor;
};

namespace {

constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// An accept error that a later accept may not have: the process or the system out of files
// or memory, or one connection's own failure (accept(2) passes pending network errors on).
// Only a listener that is closed or unusable ends the accept loop.
bool accept_error_passes(const error_code& ec) {
  return ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
         ec != asio::error::invalid_argument && ec != asio::error::not_socket && ec != asio::error::fault;
}

// The accept task: holds a copy of the sending end only to subscribe each new connection,
// before its handshake, so that a client receives every text sent once it was accepted.
asio::awaitable<void> accept_clients(std::shared_ptr<detail::WsListener> listener, BroadcastSender sender,
                                     ClientCount count, OpenConnections open, WsServerOptions options) {
  for (;;) {
    Strand strand = asio::make_strand(listener->executor);
    tcp::endpoint peer;
    auto [ec, socket] = co_await listener->async_accept(strand, peer, kAwait);
    if (ec && !accept_error_passes(ec)) co_return;  // aborted, closed or broken: connected clients go on
    if (ec) {
      // Out of files, or a connection that failed before it was taken: try again shortly,
      // without spinning while the condition lasts.
      asio::steady_timer pause(co_await asio::this_coro::executor, accept_retry_pause);
      auto [aborted] = co_await pause.async_wait(kAwait);
      if (aborted) co_return;
      continue;
    }
    if (open->fetch_add(1) >= options.max_clients) {
      open->fetch_sub(1);
      eprint_line(fmt::format("Refused client {}: the server holds its limit of {} clients", endpoint_text(peer),
                              options.max_clients));
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    OpenConnection place(open);
    BroadcastReceiver subscription = sender.subscribe();
    spawn_task(strand, serve_client(std::move(socket), endpoint_text(peer), std::move(subscription), count,
                                    std::move(place), options.handshake_timeout));
  }
}

Result<std::shared_ptr<detail::WsListener>> listen_on(std::uint16_t port, const Executor& executor) {
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  auto listener = std::make_shared<detail::WsListener>(executor);
  auto& acceptor = listener->acceptor.socket();
  auto failed = [&](const char* step, const error_code& ec) {
    return fail(fmt::format("Failed to {} 0.0.0.0:{}: {}", step, port, ec.message()));
  };
  error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return failed("bind", ec);
  // Lets a restart bind while connections accepted on the old socket are still open.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return failed("bind", ec);
  if (acceptor.bind(endpoint, ec); ec) return failed("bind", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed("listen on", ec);
  return listener;
}

}  // namespace

boost::json::object to_json(const WsServerStatus& status) {
  boost::json::object out;
  out["running"] = status.running;
  out["port"] = status.port;
  out["clientCount"] = status.client_count;
  if (status.local_ip)
    out["localIp"] = *status.local_ip;
  else
    out["localIp"] = nullptr;
  return out;
}

std::size_t client_bound_for_file_limit(std::optional<std::uint64_t> file_limit) {
  const std::size_t most = WsServerOptions{}.max_clients;
  if (!file_limit) return most;
  if (*file_limit <= kFilesKeptFromClients) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(most, *file_limit - kFilesKeptFromClients));
}

WsServer::WsServer(WsServerOptions options)
    : options_(options),
      client_count_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      open_connections_(std::make_shared<std::atomic<std::size_t>>(0)) {}

// The aborted accept task may still hold a copy of the sending end for a moment: closing the
// channel here ends every client at once instead of whenever that task gets to its abort.
WsServer::~WsServer() {
  stop();
  sender_.close();
}

Status WsServer::start(std::uint16_t port, const Executor& executor) {
  // The old socket is closed before the new bind, so a restart on the same port never finds
  // it still taken by an accept task that has not seen its abort yet.
  stop();
  port_ = port;
  auto listener = listen_on(port, executor);
  if (!listener) {
    eprint_line(fmt::format("WebSocket server error: {}", listener.error()));
    return fail(listener.error());
  }
  listener_ = *listener;
  print_line(fmt::format("WebSocket server listening on 0.0.0.0:{}", port));
  accept_task_ = spawn_task(executor, accept_clients(listener_, sender_, client_count_, open_connections_, options_));
  running_ = true;
  return {};
}

void WsServer::stop() {
  running_ = false;
  if (listener_) listener_->close();
  accept_task_.abort();
  accept_task_ = TaskHandle();
  listener_.reset();
}

WsServerStatus WsServer::status() const {
  return WsServerStatus{running_, port_, client_count_->load(), discover_local_ip()};
}

std::size_t WsServer::broadcast(std::shared_ptr<const std::string> text) { return sender_.send(std::move(text)); }

}  // namespace pellix
