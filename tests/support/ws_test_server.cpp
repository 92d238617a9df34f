/*
 * Runs scripted WebSocket peers on one background thread. The accept loop gives each connection a
 * script and its own coroutine, which sets up plain or TLS transport, performs the steps in order
 * and then reads on until the connection ends. What happens on the way is recorded in lists under
 * a mutex, and the getters copy them for the test's thread. Sockets, timers and the closers that
 * end them belong to the server's thread alone, so the destructor posts its stop request there and
 * waits for the coroutines to finish before joining.
 */
#include "support/ws_test_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pellix::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;

namespace {
// Makes each awaited operation return its error code as a value to unpack, so a client that leaves
// is an ordinary branch and not an exception.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
}

namespace {

// Moves the certificate's validity into the past and signs it again with its own key.
void make_expired(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // PEM_read_X509 and PEM_read_PrivateKey take the same four arguments, so one helper serves both;
  // the file is closed before the result is checked.
  auto read = [](const std::filesystem::path& path, auto reader) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) throw std::runtime_error("open " + path.string());
    auto* made = reader(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!made) throw std::runtime_error("read " + path.string());
    return made;
  };
  X509* x509 = read(cert, PEM_read_X509);
  EVP_PKEY* pkey = read(key, PEM_read_PrivateKey);
  constexpr long day = 24 * 60 * 60;
  // Both offsets count from now, so the validity runs from two days ago to one day ago. The dates
  // are part of what is signed, which is why a new signature must follow.
  X509_gmtime_adj(X509_getm_notBefore(x509), -2 * day);
  X509_gmtime_adj(X509_getm_notAfter(x509), -day);
  const bool signed_again = X509_sign(x509, pkey, EVP_sha256()) > 0;
  std::FILE* out = std::fopen(cert.c_str(), "w");
  const bool written = out && PEM_write_X509(out, x509) == 1;
  if (out) std::fclose(out);
  X509_free(x509);
  EVP_PKEY_free(pkey);
  // Checked only after the file is closed and both OpenSSL objects are freed, so a failure here
  // leaks neither.
  if (!signed_again || !written) throw std::runtime_error("expired certificate");
}

}  // namespace

TestCertificate::TestCertificate(const std::string& subject_alt_name, Validity validity, Key key_type) {
  std::string pattern = (std::filesystem::temp_directory_path() / "pellix-cert-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string holds the real directory name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  const std::string new_key = key_type == Key::Rsa ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:prime256v1";
  // With -nodes the key is stored without a passphrase, so make_expired and the server can load it
  // unattended. The quotes around the paths allow for spaces in the temporary directory's name.
  const std::string command = "openssl req -x509 -newkey " + new_key + " -nodes -days 2 "
                              "-subj /CN=pellix-test -addext subjectAltName=" +
                              subject_alt_name + " -keyout '" + key().string() + "' -out '" + cert().string() +
                              "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  if (validity == Validity::Expired) make_expired(cert(), key());
}

TestCertificate::~TestCertificate() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The self-signed certificate serves as its own trust root. With verify_peer an expired one makes
// the client's handshake fail; matching the host name is not set up here.
std::shared_ptr<ssl::context> TestCertificate::client_context() const {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->load_verify_file(cert().string());
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

struct WsTestServer::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  std::vector<Script> scripts;
  std::thread thread;

  // Used only on the server's thread: how to end each open connection and pending sleep.
  std::map<std::uint64_t, std::function<void()>> closers;
  // Ids are not reused, so a Closer that goes erases its own entry and not a later one's.
  std::uint64_t next_closer = 0;
  bool stopping = false;

  // Guards the five lists below, which the server's thread fills while the test's thread reads
  // them.
  mutable std::mutex mutex;
  std::vector<Clock::time_point> accepted;
  std::vector<std::string> targets;
  std::vector<std::string> received;
  std::vector<std::string> endings;
  std::vector<Clock::time_point> ending_times;

  // Both lists grow under one lock, so endings[i] and ending_times[i] describe the same event.
  void record_ending(std::string ending) {
    std::lock_guard lock(mutex);
    endings.push_back(std::move(ending));
    ending_times.push_back(Clock::now());
  }
  void record_target(std::string_view target) {
    std::lock_guard lock(mutex);
    targets.emplace_back(target);
  }
  void record_text(std::string text) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(text));
  }
};

namespace {

// Registers how to end one connection or sleep for as long as it exists.
class Closer {
 public:
  Closer(WsTestServer::Impl& impl, std::function<void()> close) : impl_(impl), id_(impl.next_closer++) {
    // A connection that starts after the stop is ended at once.
    if (impl_.stopping) close();
    impl_.closers.emplace(id_, std::move(close));
  }
  ~Closer() { impl_.closers.erase(id_); }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  WsTestServer::Impl& impl_;
  std::uint64_t id_;
};

// Serves plain and TLS streams alike, since the lowest layer of both is the TCP stream. Closing
// makes pending operations complete with an error, which is what lets a waiting coroutine run to
// its end.
template <class Ws>
void close_socket(Ws& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Reads and discards without ever answering; reading is how it notices that the client has left or
// that the server closed the socket.
template <class Stream>
net::awaitable<void> hold_raw(Stream& stream) {
  char byte[512];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(byte), use_tuple);
    (void)n;
    if (ec) co_return;
  }
}

// Reads one message; false when the connection is gone.
template <class Ws>
net::awaitable<bool> read_one(WsTestServer::Impl& impl, Ws& ws, std::size_t& texts) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
  (void)n;
  // A client's close frame with code 1000 is recorded as "close 1000"; every other read error
  // counts as "dropped".
  if (ec == websocket::error::closed) impl.record_ending("close " + std::to_string(ws.reason().code));
  else if (ec) impl.record_ending("dropped");
  if (ec) co_return false;
  // A binary message is neither recorded nor counted, yet the connection goes on.
  if (ws.got_text()) {
    impl.record_text(beast::buffers_to_string(buffer.cdata()));
    ++texts;
  }
  co_return true;
}

// The script is taken by value so that the texts being written stay alive in this coroutine's
// frame across suspensions. Returning early skips the remaining steps and the final read loop;
// serve() then returns too, and its stream goes with the socket.
template <class Ws>
net::awaitable<void> run_script(WsTestServer::Impl& impl, Ws& ws, Script script) {
  std::size_t texts = 0;
  for (const PeerStep& step : script) {
    switch (step.kind) {
      case PeerStep::Kind::Accept:
      case PeerStep::Kind::Refuse: {
        // The request is read by hand, below the WebSocket layer, because its target has to be
        // recorded and Refuse needs a plain HTTP answer. Accept then hands the parsed request to
        // Beast, which would otherwise wait for one on the wire.
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
        (void)n;
        if (ec) co_return;
        impl.record_target(request.target());
        if (step.kind == PeerStep::Kind::Accept) {
          auto [accept_ec] = co_await ws.async_accept(request, use_tuple);
          if (accept_ec) co_return;
          break;
        }
        http::response<http::string_body> response{http::status::forbidden, request.version()};
        response.body() = "forbidden";
        response.keep_alive(false);
        // Sets the Content-Length from the body, here 9, so the client knows where the answer
        // ends. The result of the write is ignored because the connection is closed either way.
        response.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(ws.next_layer(), response, use_tuple);
        (void)write_ec;
        (void)written;
        beast::get_lowest_layer(ws).close();
        co_return;
      }
      case PeerStep::Kind::Text:
      case PeerStep::Kind::Binary: {
        // The message type is a setting of the stream that lasts until changed, so each write sets
        // it anew.
        ws.text(step.kind == PeerStep::Kind::Text);
        auto [ec, n] = co_await ws.async_write(net::buffer(step.text), use_tuple);
        (void)n;
        if (ec) co_return;
        break;
      }
      case PeerStep::Kind::Ping: {
        // Waits only until the ping is written; the client's pong is taken in by a later read.
        auto [ec] = co_await ws.async_ping({}, use_tuple);
        if (ec) co_return;
        break;
      }
      case PeerStep::Kind::Close: {
        // Waits for the client's close frame as well, but records no ending, because the script
        // returns without going through read_one.
        auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
        (void)ec;
        co_return;
      }
      case PeerStep::Kind::CloseFrameOnly: {
        static constexpr unsigned char normal_closure[] = {0x88, 0x02, 0x03, 0xE8};
        // Written beneath the WebSocket layer, so Beast does not know that a close has begun and
        // does not carry on the closing handshake itself. Under TLS the frame is still encrypted.
        auto [ec, n] = co_await net::async_write(ws.next_layer(), net::buffer(normal_closure), use_tuple);
        (void)n;
        if (ec) co_return;
        // Below TLS, so that not even the client's close_notify gets an answer.
        char byte[512];
        for (;;) {
          auto [read_ec, got] = co_await beast::get_lowest_layer(ws).async_read_some(net::buffer(byte), use_tuple);
          (void)got;
          if (!read_ec) continue;
          // End of file means the client closed its TCP side in order; a reset, or this server
          // closing the socket, comes out as "dropped".
          impl.record_ending(read_ec == net::error::eof ? "client closed" : "dropped");
          co_return;
        }
      }
      case PeerStep::Kind::Drop:
        beast::get_lowest_layer(ws).close();
        co_return;
      case PeerStep::Kind::Reset: {
        auto& socket = beast::get_lowest_layer(ws).socket();
        boost::system::error_code ignored;
        // Lingering for zero seconds makes close() discard unsent data and send a RST in place of
        // the normal FIN.
        socket.set_option(net::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      }
      case PeerStep::Kind::Silent:
        // On a TLS server a script that starts with this step does not get here: serve() handles
        // it before the handshake.
        co_await hold_raw(beast::get_lowest_layer(ws));
        co_return;
      case PeerStep::Kind::AwaitTexts:
        // The count covers the whole connection and not just this step: await_texts(1) followed by
        // await_texts(2) waits for one more text. Binary messages do not advance it.
        while (texts < step.count) {
          if (!co_await read_one(impl, ws, texts)) co_return;
        }
        break;
      case PeerStep::Kind::Sleep: {
        net::steady_timer timer(co_await net::this_coro::executor, step.wait);
        // Declared after the timer, so it is unregistered before the timer it refers to is
        // destroyed. A cancelled wait ends with an error that is ignored, and the script moves on
        // to its next step.
        Closer closer(impl, [&timer] { timer.cancel(); });
        co_await timer.async_wait(use_tuple);
        break;
      }
    }
  }
  while (co_await read_one(impl, ws, texts)) {
  }
}

// The coroutines take the Impl by pointer: it outlives them. Stopping closes every socket, so
// each coroutine runs to its end and the server's thread returns with no frame left parked.
net::awaitable<void> serve(WsTestServer::Impl* impl, tcp::socket socket, Script script) {
  if (!impl->tls) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    // Has to come after the stream: locals go in reverse order, so the entry is erased before the
    // stream its function refers to is destroyed.
    Closer closer(*impl, [&ws] { close_socket(ws); });
    co_await run_script(*impl, ws, std::move(script));
    co_return;
  }
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *impl->tls);
  Closer closer(*impl, [&ws] { close_socket(ws); });
  // The client's opening TLS message must stay unanswered too, so this case comes before the
  // handshake.
  if (!script.empty() && script.front().kind == PeerStep::Kind::Silent) {
    co_await hold_raw(beast::get_lowest_layer(ws));
    co_return;
  }
  // A client that rejects the certificate ends here: its connection is counted as accepted, but
  // leaves no target and no ending.
  auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  co_await run_script(*impl, ws, std::move(script));
}

net::awaitable<void> accept_loop(WsTestServer::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
    if (ec) co_return;
    std::size_t index = 0;
    {
      std::lock_guard lock(impl->mutex);
      // The size before the insertion is this connection's index from zero. With two scripts the
      // third connection has index 2, and min(2, 1) picks the last script again.
      index = impl->accepted.size();
      impl->accepted.push_back(WsTestServer::Clock::now());
    }
    Script script = impl->scripts.empty() ? Script{} : impl->scripts[std::min(index, impl->scripts.size() - 1)];
    // Each connection runs as its own coroutine, so accepting goes on while earlier scripts wait.
    // They share the one thread, which is why the closers need no lock.
    net::co_spawn(impl->io, serve(impl, std::move(socket), std::move(script)), net::detached);
  }
}

}  // namespace

// The certificate is needed only during this call, as its files are loaded into the TLS context
// here. The socket is already listening before the thread starts, so a test can ask for the port
// and connect as soon as the constructor returns.
WsTestServer::WsTestServer(std::vector<Script> scripts, const TestCertificate* tls, TlsVersions versions)
    : impl_(std::make_unique<Impl>()) {
  impl_->scripts = std::move(scripts);
  if (tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert().string());
    impl_->tls->use_private_key_file(tls->key().string(), ssl::context::pem);
    if (versions != TlsVersions::Default) {
      SSL_CTX* context = impl_->tls->native_handle();
      const int only = versions == TlsVersions::Only1_0 ? TLS1_VERSION : TLS1_1_VERSION;
      // Equal lower and upper bounds leave a single version. These OpenSSL calls return 1 on
      // success, and a refusal throws here instead of surfacing later as a puzzling handshake
      // failure.
      if (SSL_CTX_set_min_proto_version(context, only) != 1 || SSL_CTX_set_max_proto_version(context, only) != 1 ||
          SSL_CTX_set_cipher_list(context, "AES128-SHA@SECLEVEL=0") != 1)
        throw std::runtime_error("old TLS versions");
    }
  }
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts, so that run() finds work; with none it would return at once.
  net::co_spawn(impl_->io, accept_loop(impl_.get()), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsTestServer::~WsTestServer() {
  // Posted because the closers, the flag and the acceptor are used on the server's thread. With
  // the acceptor closed and the coroutines finished, run() is out of work and returns, which is
  // what the loop below sees as stopped().
  net::post(impl_->io, [impl = impl_.get()] {
    impl->stopping = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    // Closing may end a coroutine at once, which erases its entry: iterate over a copy.
    auto closers = impl->closers;
    for (auto& [id, close] : closers) close();
  });
  // Every coroutine ends within a few handler runs once its socket is closed; the bound only
  // keeps a faulty script from hanging the test, and then the frames go with the io_context.
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!impl_->io.stopped() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Makes run() return even when the time limit passed first; the join must come before Impl is
  // destroyed, since the thread is using it.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t WsTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsTestServer::url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

// Counts TCP connections, including those whose TLS or WebSocket handshake failed.
std::size_t WsTestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted.size();
}

std::vector<WsTestServer::Clock::time_point> WsTestServer::accepted_at() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<std::string> WsTestServer::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

// Separate from ending_times(), with its own lock, so a connection may end between the two calls
// and make the later list longer; the entries they have in common still match.
std::vector<std::string> WsTestServer::endings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->endings;
}

std::vector<WsTestServer::Clock::time_point> WsTestServer::ending_times() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ending_times;
}

// Texts of all connections share this list in the order they were read, without a mark of which
// client sent them.
std::vector<std::string> WsTestServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace pellix::test
