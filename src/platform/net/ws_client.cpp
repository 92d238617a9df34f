#include "platform/net/ws_client.hpp"

#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/net/http_client.hpp"
#include "platform/net/ws_link_stream.hpp"

namespace pellix {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using LinkTcp = LinkStream<beast::tcp_stream>;
using PlainWs = websocket::stream<LinkTcp>;
using TlsWs = websocket::stream<beast::ssl_stream<LinkTcp>>;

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

// The name the peer's certificate must carry: an IP literal as an address (and no SNI, which
// must not carry one), any other host as a DNS name, also sent as SNI.
Status expect_peer_name(SSL* ssl, const std::string& host) {
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return fail("TLS: could not set the expected address");
    return {};
  }
  if (SSL_set1_host(ssl, host.c_str()) != 1) return fail("TLS: could not set the expected host name");
  if (!SSL_set_tlsext_host_name(ssl, host.c_str())) return fail("TLS: could not set the server name");
  return {};
}

// "TLS handshake: {}", and for a refused certificate the verification's cause after it.
std::string tls_handshake_error(SSL* ssl, const error_code& ec) {
  std::string text = step_error("TLS handshake", ec);
  if (const long verdict = SSL_get_verify_result(ssl); verdict != X509_V_OK)
    text += fmt::format(": {}", X509_verify_cert_error_string(verdict));
  return text;
}

// "30 s" (whole seconds, rounded down) from 10 s on, "600 ms" below.
std::string quiet_text(std::chrono::steady_clock::duration quiet) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count();
  if (ms >= 10000) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

// A frame that fails the connection ends the read with an error of the WebSocket category,
// once the close frame that says why has gone out: "{reason} (close code {code} sent)".
std::string read_error_text(const error_code& ec) {
  if (ec.category() != websocket::make_error_code(websocket::error::closed).category()) return ec.message();
  // The codes the stream sends for them (RFC 6455 section 7.4.1).
  websocket::close_code sent = websocket::close_code::protocol_error;
  if (ec == websocket::error::bad_frame_payload) sent = websocket::close_code::bad_payload;
  if (ec == websocket::error::message_too_big) sent = websocket::close_code::too_big;
  return fmt::format("{} (close code {} sent)", ec.message(), static_cast<unsigned>(sent));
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
    if (ec) co_return WsRead{WsReadKind::Failed, {}, read_error_text(ec)};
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

// The client offers no extension and no subprotocol, so an answer that chooses one must fail
// the connection (RFC 6455 4.1): a peer that went on to compress would break every frame.
std::optional<std::string> unoffered_choice(const websocket::response_type& answer) {
  struct Choice {
    http::field field;
    std::string_view what;
  };
  static constexpr Choice choices[] = {
      {http::field::sec_websocket_extensions, "an extension"},
      {http::field::sec_websocket_protocol, "a subprotocol"},
  };
  for (const auto& choice : choices) {
    for (auto [it, end] = answer.equal_range(choice.field); it != end; ++it) {
      if (it->value().empty()) continue;  // an empty field chooses nothing
      return fmt::format("WebSocket handshake: the server chose {} the client did not offer ({})", choice.what,
                         http::to_string(choice.field));
    }
  }
  return std::nullopt;
}

template <class Ws>
net::awaitable<Status> ws_handshake(Ws& ws, const Target& target) {
  websocket::response_type answer;
  auto [ec] = co_await ws.async_handshake(answer, target.host_header, target.resource, use_tuple);
  // The status, with its standard phrase: the one the peer wrote is its own text.
  if (ec == websocket::error::upgrade_declined)
    co_return fail(fmt::format("{}: {}", step_error("WebSocket handshake", ec), http_status_text(answer.result_int())));
  if (ec) co_return fail(step_error("WebSocket handshake", ec));
  if (auto chosen = unoffered_choice(answer)) co_return fail(std::move(*chosen));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.auto_fragment(false);  // each text goes out as one frame, as the service reads it
  co_return Status{};
}

}  // namespace

struct WsClient::Impl {
  explicit Impl(net::any_io_executor strand) : deadline(strand), idle(std::move(strand)) {}

  beast::tcp_stream& tcp() {
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return beast::get_lowest_layer(**plain);
    return beast::get_lowest_layer(*std::get<std::unique_ptr<TlsWs>>(ws));
  }
  LinkTcp& link() {
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return (*plain)->next_layer();
    return std::get<std::unique_ptr<TlsWs>>(ws)->next_layer().next_layer();
  }

  // Declared before the stream, which uses it until it is gone.
  std::shared_ptr<ssl::context> tls;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer buffer;
  net::steady_timer deadline;
  bool deadline_set = false;
  std::chrono::milliseconds close_timeout{};

  // The idle limit, measured from the last bytes that came (LinkStream notes them). The timer
  // is armed only for the next moment that matters, never per read.
  net::steady_timer idle;
  std::chrono::milliseconds idle_limit{};
  // The quiet stretch that has had its ping: the time of the last bytes when it went out.
  std::chrono::steady_clock::time_point pinged_after{};
  std::chrono::steady_clock::duration lost_after{};  // how long nothing had come at the cut
  bool ping_pending = false;  // a ping can wait behind a write the peer does not take
  bool idle_lost = false;   // the limit passed: the socket was closed for it
  bool closing = false;     // a close frame went out or came in: no more pings
  bool peer_closed = false;  // the peer's close frame came
  bool awaiting_tcp_close = false;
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
    // On the connection, not the context, so that it holds whichever context gives the trust.
    if (SSL_set_min_proto_version(tls_layer.native_handle(), TLS1_2_VERSION) != 1)
      co_return fail("TLS: could not set the lowest version");
    // The host check is OpenSSL's own, part of the chain's verification, so that a refusal
    // gives its cause ("hostname mismatch", "IP address mismatch") like any other.
    if (auto checked = expect_peer_name(tls_layer.native_handle(), target->host); !checked)
      co_return fail(checked.error());
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    tcp_layer.expires_at(deadline);
    auto [ec, ep] = co_await tcp_layer.async_connect(*endpoints, use_tuple);
    (void)ep;
    if (ec) co_return fail(step_error("connect", ec));
    auto [tls_ec] = co_await tls_layer.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) co_return fail(tls_handshake_error(tls_layer.native_handle(), tls_ec));
    if (auto done = co_await ws_handshake(*ws, *target); !done) co_return fail(done.error());
    impl->ws = std::move(ws);
  }
  impl->close_timeout = options.close_timeout;
  impl->idle_limit = options.idle_limit;
  if (options.after_handshake) {
    options.after_handshake();
    co_await net::post(strand, use_tuple);
  }
  std::shared_ptr<WsClient> client(new WsClient(std::move(impl)));
  client->watch();
  co_return client;
}

void WsClient::watch() {
  auto on_control = [this](websocket::frame_type kind, beast::string_view) {
    // Called inside a read of the stream that this object owns, on the strand.
    if (kind != websocket::frame_type::close) return;
    // The client answers the close frame and the read then reports it; the TCP close that
    // RFC 6455 leaves to the server is awaited behind it, within the close time-out, so
    // that a peer that never ends the connection cannot hold this object for long.
    impl_->closing = true;
    impl_->peer_closed = true;
    close_by(std::chrono::steady_clock::now() + impl_->close_timeout);
  };
  std::visit([&](auto& ws) { ws->control_callback(on_control); }, impl_->ws);
  impl_->link().mark_received();  // the handshake's answer was the last to come
  if (impl_->idle_limit.count() > 0) arm_idle_check(impl_->link().last_received() + impl_->idle_limit / 3);
}

void WsClient::arm_idle_check(std::chrono::steady_clock::time_point at) {
  impl_->idle.expires_at(at);
  impl_->idle.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // cancelled with the object
    if (auto self = weak.lock()) self->idle_check();
  });
}

// Quiet for a third of the limit: a ping, which a live peer answers, however late within the
// limit. Nothing at all for the whole limit: the link is lost. Bytes that came meanwhile move
// both moments on.
void WsClient::idle_check() {
  Impl& impl = *impl_;
  if (impl.closing) return;
  const auto now = std::chrono::steady_clock::now();
  const auto last = impl.link().last_received();
  const auto ping_after = impl.idle_limit / 3;
  if (now - last >= impl.idle_limit) {
    impl.idle_lost = true;
    impl.lost_after = now - last;
    impl.tcp().close();
    return;
  }
  if (now - last >= ping_after && impl.pinged_after != last) {
    impl.pinged_after = last;
    if (!impl.ping_pending) {
      impl.ping_pending = true;
      std::visit([&](auto& ws) {
        ws->async_ping({}, [weak = weak_from_this()](error_code) {
          if (auto self = weak.lock()) self->impl_->ping_pending = false;
        });
      }, impl.ws);
    }
  }
  arm_idle_check(impl.pinged_after == last ? last + impl.idle_limit : last + ping_after);
}

// After the WebSocket stream's teardown (see LinkStream): what RFC 6455 and TLS ask of a
// client that closes, with the socket closed at the close time-out at the latest. The object
// lives until then.
void WsClient::await_tcp_close() {
  Impl& impl = *impl_;
  if (impl.awaiting_tcp_close || !impl.link().teardown_asked()) return;
  impl.awaiting_tcp_close = true;
  impl.closing = true;
  close_by(std::chrono::steady_clock::now() + impl.close_timeout);
  net::co_spawn(impl.idle.get_executor(), [self = shared_from_this()]() -> net::awaitable<void> {
    Impl& impl = *self->impl_;
    if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&impl.ws)) {
      auto [ec] = co_await (*tls)->next_layer().async_shutdown(use_tuple);
      (void)ec;  // the peer's close_notify, or an end of the connection either way
    }
    auto& socket = impl.tcp().socket();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[512];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), use_tuple);
      (void)n;
      if (ec) break;
    }
    impl.tcp().close();
  }, net::detached);
}

net::awaitable<WsRead> WsClient::read() {
  Impl& impl = *impl_;
  WsRead frame;
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl.ws))
    frame = co_await read_message(**plain, impl.buffer);
  else
    frame = co_await read_message(*std::get<std::unique_ptr<TlsWs>>(impl.ws), impl.buffer);
  if (frame.kind == WsReadKind::Text) co_return frame;
  await_tcp_close();
  // Our socket close ends the read with an error of its own: say what ended it.
  if (impl.peer_closed) co_return WsRead{WsReadKind::Closed, {}, {}};
  if (impl.idle_lost)
    co_return WsRead{WsReadKind::Failed, {}, fmt::format("nothing received for {}, not even an answer to a ping",
                                                         quiet_text(impl.lost_after))};
  co_return frame;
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
  impl_->closing = true;
  auto done = [](auto& ws) -> net::awaitable<void> {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    (void)ec;  // the connection is over either way
  };
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws))
    co_await done(**plain);
  else
    co_await done(*std::get<std::unique_ptr<TlsWs>>(impl_->ws));
  await_tcp_close();
}

}  // namespace pellix
