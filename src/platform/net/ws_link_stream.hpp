#pragma once
// The layer of a WebSocket client's stack right above TCP (below TLS, if any). It does two
// things the WebSocket stream above it cannot be told to do:
// - it notes when bytes last came, whatever they belong to (a control frame, a message still
//   arriving, a TLS record), for the client's idle limit: one clock read per completed read,
//   and nothing re-armed;
// - it takes over the teardown that the WebSocket stream runs once the close frames are out
//   (or its own close frame after a frame that failed the connection): the stream's operation
//   completes at once, so the client can report the end as it happens, and the client waits
//   for the TCP close itself, within its close time-out (see WsClient).
// Included by ws_client.cpp only: it pulls in Beast.
#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

namespace pellix {

// Calls the handler of one read of the layer below, after noting the time if bytes came.
template <class Handler>
struct NoteReadBytes {
  Handler handler;
  std::chrono::steady_clock::time_point* last_read;

  void operator()(boost::system::error_code ec, std::size_t bytes) {
    if (bytes != 0) *last_read = std::chrono::steady_clock::now();
    std::move(handler)(ec, bytes);
  }

  friend bool asio_handler_is_continuation(NoteReadBytes* self) {
    using boost::asio::asio_handler_is_continuation;
    return asio_handler_is_continuation(std::addressof(self->handler));
  }
};

template <class Next>
class LinkStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit LinkStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }
  // What the TLS stream above asks of its next layer: the socket of the TCP stream below.
  using lowest_layer_type = std::remove_reference_t<decltype(std::declval<Next&>().socket())>;
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  // When the last bytes came; the time of the first call to mark_received() before any.
  std::chrono::steady_clock::time_point last_received() const noexcept { return last_read_; }
  void mark_received() noexcept { last_read_ = std::chrono::steady_clock::now(); }

  // The WebSocket stream asked for its teardown: the close frames are done with, and the TCP
  // close is the client's to await.
  bool teardown_asked() const noexcept { return teardown_asked_; }
  void ask_teardown() noexcept { teardown_asked_ = true; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          using Inner = std::decay_t<decltype(handler)>;
          next_.async_read_some(into, NoteReadBytes<Inner>{std::move(handler), &last_read_});
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  std::chrono::steady_clock::time_point last_read_{};
  bool teardown_asked_ = false;
};

namespace link_stream_detail {

template <class Stream, class Handler>
void complete_teardown(Stream& stream, Handler&& handler) {
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

}  // namespace link_stream_detail

// Found by the WebSocket stream's own call (argument-dependent lookup): a ws:// stack.
template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type, LinkStream<Next>& stream, TeardownHandler&& handler) {
  stream.ask_teardown();
  link_stream_detail::complete_teardown(stream, std::forward<TeardownHandler>(handler));
}

// A wss:// stack: taken before the TLS layer's own teardown, whose close_notify exchange a peer
// that keeps the socket open never finishes.
template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type, boost::beast::ssl_stream<LinkStream<Next>>& stream,
                    TeardownHandler&& handler) {
  stream.next_layer().ask_teardown();
  link_stream_detail::complete_teardown(stream, std::forward<TeardownHandler>(handler));
}

}  // namespace pellix

namespace boost::asio {

// The read's handler keeps the executor, allocator and cancellation slot of the one it wraps.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, pellix::NoteReadBytes<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const pellix::NoteReadBytes<Handler>& h) noexcept { return Associator<Handler, DefaultCandidate>::get(h.handler); }
  static auto get(const pellix::NoteReadBytes<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
