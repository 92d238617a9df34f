#include "platform/net/ws_client.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <fmt/format.h>

namespace pellix {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string step_error(std::string_view step, const error_code& ec) {
  return fmt::format("{}: {}", step, ec.message());
}

// The system's CA store, loaded once and shared by every wss:// connection without its own.
std::shared_ptr<ssl::context> system_tls_context() {
  static const std::shared_ptr<ssl::context> context = [] {
    auto made = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    made->set_default_verify_paths(ec);  // without a store every peer fails verification
    made->set_verify_mode(ssl::verify_peer);
    return made;
  }();
  return context;
}

struct Target {
  bool tls = false;
  std::string host;         // without brackets, for lookup, SNI and verification
  std::string port;
  std::string host_header;  // host and port as written in the URL
  std::string resource;     // path and query
};

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(fmt::format("invalid socket URL: {}", parsed.error().message()));
  const auto& u = *parsed;
  Target target;
  // Schemes are case-insensitive: scheme_id() knows WS:// and Wss:// as well.
  if (u.scheme_id() == boost::urls::scheme::wss) {
    target.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    return fail("invalid socket URL: the scheme is neither ws nor wss");
  }
  target.host = u.host_address();
  if (target.host.empty()) return fail("invalid socket URL: no host");
  target.port = u.has_port() ? std::string(u.port()) : std::string(target.tls ? "443" : "80");
  target.host_header = u.encoded_host_and_port();
  target.resource = u.encoded_target();
  if (target.resource.empty() || target.resource.front() != '/') target.resource.insert(0, "/");
  return target;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// A lookup (getaddrinfo on Asio's resolver thread) cannot be interrupted: at the deadline, or
// on an abort, the attempt goes on without it and the late answer is dropped.
struct Lookup {
  explicit Lookup(const net::any_io_executor& strand) : done(strand) {}
  net::steady_timer done;
  bool finished = false;
  error_code ec;
  tcp::resolver::results_type results;
};

net::awaitable<Result<tcp::resolver::results_type>> resolve(net::any_io_executor strand, const Target& target,
                                                            net::steady_timer::time_point deadline) {
  auto lookup = std::make_shared<Lookup>(strand);
  lookup->done.expires_at(deadline);
  tcp::resolver resolver(strand);
  resolver.async_resolve(target.host, target.port, [lookup](error_code ec, tcp::resolver::results_type results) {
    lookup->finished = true;
    lookup->ec = ec;
    lookup->results = std::move(results);
    lookup->done.cancel();
  });
  auto [wait_ec] = co_await lookup->done.async_wait(use_tuple);
  if (!lookup->finished) {
    if (wait_ec) co_return fail(step_error("resolve", wait_ec));  // aborted
    co_return fail(step_error("resolve", beast::error::timeout));
  }
  if (lookup->ec) co_return fail(step_error("resolve", lookup->ec));
  co_return lookup->results;
}

template <class Ws>
net::awaitable<WsRead> read_message(Ws& ws, beast::flat_buffer& buffer) {
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    (void)n;
    if (ec == websocket::error::closed) co_return WsRead{WsReadKind::Closed, {}, {}};
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) co_return WsRead{WsReadKind::Ended, {}, {}};
    if (ec == net::error::operation_aborted) co_return WsRead{WsReadKind::Aborted, {}, {}};
    if (ec) co_return WsRead{WsReadKind::Failed, {}, ec.message()};
    if (!ws.got_text()) continue;
    const auto data = buffer.cdata();
    co_return WsRead{WsReadKind::Text, std::string_view(static_cast<const char*>(data.data()), data.size()), {}};
  }
}

template <class Ws>
net::awaitable<Status> write_message(Ws& ws, std::string_view text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(net::buffer(text.data(), text.size()), use_tuple);
  (void)n;
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

template <class Ws>
net::awaitable<Status> ws_handshake(Ws& ws, const Target& target) {
  auto [ec] = co_await ws.async_handshake(target.host_header, target.resource, use_tuple);
  if (ec) co_return fail(step_error("WebSocket handshake", ec));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.auto_fragment(false);  // each text goes out as one frame, as the service reads it
  co_return Status{};
}

}  // namespace

struct WsClient::Impl {
  explicit Impl(net::any_io_executor strand) : deadline(std::move(strand)) {}

  beast::tcp_stream& tcp() {
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return beast::get_lowest_layer(**plain);
    return beast::get_lowest_layer(*std::get<std::unique_ptr<TlsWs>>(ws));
  }

  // Declared before the stream, which uses it until it is gone.
  std::shared_ptr<ssl::context> tls;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer buffer;
  net::steady_timer deadline;
  bool deadline_set = false;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

net::awaitable<Result<std::shared_ptr<WsClient>>> WsClient::connect(net::any_io_executor strand, std::string_view url,
                                                                    const WsClientOptions& options) {
  auto target = parse_target(url);
  if (!target) co_return fail(target.error());
  const auto deadline = net::steady_timer::clock_type::now() + options.attempt_timeout;

  auto endpoints = co_await resolve(strand, *target, deadline);
  if (!endpoints) co_return fail(endpoints.error());

  auto impl = std::make_unique<Impl>(strand);
  if (!target->tls) {
    auto ws = std::make_unique<PlainWs>(strand);
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    tcp_layer.expires_at(deadline);
    auto [ec, ep] = co_await tcp_layer.async_connect(*endpoints, use_tuple);
    (void)ep;
    if (ec) co_return fail(step_error("connect", ec));
    if (auto done = co_await ws_handshake(*ws, *target); !done) co_return fail(done.error());
    impl->ws = std::move(ws);
  } else {
    impl->tls = options.tls ? options.tls : system_tls_context();
    auto ws = std::make_unique<TlsWs>(strand, *impl->tls);
    auto& tls_layer = ws->next_layer();
    tls_layer.set_verify_mode(ssl::verify_peer);
    tls_layer.set_verify_callback(ssl::host_name_verification(target->host));
    if (!is_ip_literal(target->host) && !SSL_set_tlsext_host_name(tls_layer.native_handle(), target->host.c_str()))
      co_return fail("TLS: could not set the server name");
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    tcp_layer.expires_at(deadline);
    auto [ec, ep] = co_await tcp_layer.async_connect(*endpoints, use_tuple);
    (void)ep;
    if (ec) co_return fail(step_error("connect", ec));
    auto [tls_ec] = co_await tls_layer.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) co_return fail(step_error("TLS handshake", tls_ec));
    if (auto done = co_await ws_handshake(*ws, *target); !done) co_return fail(done.error());
    impl->ws = std::move(ws);
  }
  if (options.after_handshake) {
    options.after_handshake();
    co_await net::post(strand, use_tuple);
  }
  co_return std::shared_ptr<WsClient>(new WsClient(std::move(impl)));
}

net::awaitable<WsRead> WsClient::read() {
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) co_return co_await read_message(**plain, impl_->buffer);
  co_return co_await read_message(*std::get<std::unique_ptr<TlsWs>>(impl_->ws), impl_->buffer);
}

net::awaitable<Status> WsClient::write(std::string_view text) {
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) co_return co_await write_message(**plain, text);
  co_return co_await write_message(*std::get<std::unique_ptr<TlsWs>>(impl_->ws), text);
}

std::size_t WsClient::unread_bytes() const {
  error_code ec;
  const std::size_t bytes = impl_->tcp().socket().available(ec);
  return ec ? 0 : bytes;
}

void WsClient::close_by(std::chrono::steady_clock::time_point deadline) {
  if (impl_->deadline_set && impl_->deadline.expiry() <= deadline) return;
  impl_->deadline_set = true;
  impl_->deadline.expires_at(deadline);
  impl_->deadline.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // moved or cancelled
    if (auto self = weak.lock()) self->impl_->tcp().close();
  });
}

net::awaitable<void> WsClient::close() {
  auto done = [](auto& ws) -> net::awaitable<void> {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    (void)ec;  // the connection is over either way
  };
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) co_return co_await done(**plain);
  co_await done(*std::get<std::unique_ptr<TlsWs>>(impl_->ws));
}

}  // namespace pellix
