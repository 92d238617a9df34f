#pragma once
// A WebSocket client connection over TCP (ws://) or TLS (wss://). Beast stays inside
// ws_client.cpp so that this header is cheap to include.
//
// TLS is 1.2 at least, always verifies the peer's certificate chain and its host name, and
// sends the host name as SNI (not for an IP literal, where SNI is not allowed).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace pellix {

struct WsClientOptions {
  // One limit for the whole attempt: name lookup, TCP connect, TLS and WebSocket handshakes.
  std::chrono::milliseconds attempt_timeout{std::chrono::seconds(10)};
  // How long an ended session may take to send what it still holds and close in order, and
  // how long the peer may take to end the TCP connection once the close frames are done with
  // (its own, or ours after a frame that failed the connection); then the socket is closed, so
  // a peer that stops answering or leaves the TCP close to us cannot hold it. The read that
  // sees the close frames reports them at once: that wait goes on behind, in this object.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // A connection on which no bytes at all have come for this long is lost: a link that died
  // without a word. Bytes of a message still arriving count. Once it has been quiet for a
  // third of it, a ping goes out, so a peer that answers pings within the limit is never
  // dropped for being quiet.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(30)};
  // The trust of wss:// connections; none means the system's CA store.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // For tests that inject a fault or an abort right after the opening handshake: called on
  // the strand once it is done; what it posts to the strand runs before connect() returns.
  std::function<void()> after_handshake;
};

// What one read gives.
enum class WsReadKind {
  Text,     // a text message; binary messages, pings and pongs are skipped
  Closed,   // the peer's close frame (answered by the client; the TCP close is awaited behind)
  Ended,    // the peer ended the stream without a close frame
  Aborted,  // the read was cancelled
  Failed,   // any other error, a link found dead by the idle limit and a frame that failed the
            // connection (answered with a close frame) among them; `error` says what
};

struct WsRead {
  WsReadKind kind = WsReadKind::Failed;
  // Text only: the message, valid until the next read.
  std::string_view text;
  std::string error;
};

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  // Opens a connection to url. The stream and every continuation of its operations run on
  // `strand`, which must be a strand: reads and writes of one client are issued from it.
  // The error text names the failed step and never holds the URL; a refused certificate adds
  // the verification's own cause, a refused upgrade the HTTP status.
  static boost::asio::awaitable<Result<std::shared_ptr<WsClient>>> connect(boost::asio::any_io_executor strand,
                                                                           std::string_view url,
                                                                           const WsClientOptions& options);

  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // At most one read and one write in flight at a time, each issued from the strand.
  boost::asio::awaitable<WsRead> read();
  // Sends text as one text message. The error text is the transport's.
  boost::asio::awaitable<Status> write(std::string_view text);

  // Bytes the system holds for this connection that no read has taken yet: 0 means the next
  // read() waits for the network unless what it has already taken holds a whole message.
  std::size_t unread_bytes() const;

  // Closes the socket at `deadline`: every operation still pending then fails. From the
  // strand; of several calls the earliest deadline holds.
  void close_by(std::chrono::steady_clock::time_point deadline);
  // The closing handshake, after the texts already written: a close frame (normal closure),
  // then the peer's answer, which a pending read() reports as Closed; the TCP close is awaited
  // behind it.
  boost::asio::awaitable<void> close();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  // From the strand, once the object is shared: watches the control frames and the idle limit.
  void watch();
  void arm_idle_check(std::chrono::steady_clock::time_point at);
  void idle_check();
  // Once the close frames are done with: the TCP close, in the background.
  void await_tcp_close();
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix
