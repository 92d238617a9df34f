#include "routing/websocket_connection.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "platform/async/channel.hpp"
#include "platform/codec/base64.hpp"
#include "platform/net/url.hpp"
#include "platform/system/line_output.hpp"
#include "routing/audience_message.hpp"
#include "routing/osc_args.hpp"
#include "routing/ws_server.hpp"

namespace pellix {

namespace net = boost::asio;
namespace json = boost::json;

namespace {

constexpr auto retry_delay = std::chrono::seconds(2);
// Unread bytes from which a full batch goes to the sending lane rather than out at once:
// about another batch of actions, already waiting to be read while the lane sends this one.
constexpr std::size_t lane_backlog = 4 * 1024;

}  // namespace

// The session's state: the object's operations and its task each take this one lock alone and
// release it before they wait, emit, write a line or send.
struct SessionShared {
  ConnectionState state = ConnectionState::Disconnected;
  // The sending end of the current attempt's queue: none before the first attempt.
  std::optional<ChannelSender<std::string>> outgoing;
  // The object's reference to the running limiter; the task holds its own.
  std::shared_ptr<RateLimiter> limiter;
  RateLimiterConfig limiter_config;
  std::optional<std::string> socket_url;
  std::optional<std::string> qe_token;
  bool reconnect = true;
};

namespace {

void store_and_emit(const SharedCell<SessionShared>& shared, EventEmitter& events, ConnectionState state) {
  shared->lock()->state = state;
  events.emit("connection-state-changed", write_connection_state(state));
}

// Everything one session task is given.
struct SessionTask {
  std::shared_ptr<SessionEvents> events;
  SharedCell<SessionShared> shared;
  OscSettings osc;
  std::shared_ptr<RateLimiter> limiter;
  WsClientOptions client_options;
  Strand strand;
  net::any_io_executor send_lane;
};

// One attempt's start: the URLs and the receiving end of a fresh outgoing queue, whose
// sender replaces the previous attempt's (that queue closes, dropping what it held).
struct Attempt {
  std::string socket_url;
  std::string url;
  ChannelReceiver<std::string> outgoing;
};

std::optional<Attempt> begin_attempt(const SharedCell<SessionShared>& shared) {
  auto [sender, receiver] = make_channel<std::string>();
  std::optional<ChannelSender<std::string>> published(std::move(sender));
  std::optional<Attempt> attempt;
  {
    auto session = shared->lock();
    if (!session->socket_url || !session->qe_token) return std::nullopt;
    attempt = Attempt{*session->socket_url, session_url(*session->socket_url, *session->qe_token), std::move(receiver)};
    std::swap(session->outgoing, published);
  }
  return attempt;  // the previous sender is released here, after the lock
}

bool cancelled(net::cancellation_state state) { return state.cancelled() != net::cancellation_type::none; }

// Waits until the surrounding `||` ends this side: a side that has nothing more to do must
// not end the connection for the other.
net::awaitable<void> idle_until_cancelled() {
  net::steady_timer timer(co_await net::this_coro::executor, net::steady_timer::time_point::max());
  (void)co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

// One standing connection, shared by its two sides on the session's strand.
struct LiveConnection {
  WsClient& client;
  std::chrono::milliseconds close_timeout;
  bool ending = false;   // the session was ended: frames are no longer handled
  bool closing = false;  // our close frame is out: the peer's close frame is its answer
  // Bytes the system reported unread that the frames since have not used up.
  std::size_t unread_known = 0;

  // The remaining texts and the closing handshake get until the close time-out.
  void end() {
    if (ending) return;
    ending = true;
    client.close_by(std::chrono::steady_clock::now() + close_timeout);
  }
};

// Takes an abort of the session task while a connection stands: the connection is not cut
// (a cancelled read would leave it unwritable), it is ended, so the writer can send what is
// still queued and close in order.
struct EndOnAbort {
  LiveConnection* live;
  net::cancellation_type_t operator()(net::cancellation_type_t type) const {
    if (type != net::cancellation_type::none) live->end();
    return net::cancellation_type::none;
  }
};

// Whether the connection holds more to read at once, after a frame of `taken` text bytes was
// read. The system is asked again only once the bytes it last reported may have been read:
// each frame counts with more than its header and, under TLS, its share of a record can add.
bool more_to_read(LiveConnection& live, std::size_t taken) {
  constexpr std::size_t framing = 64;
  if (live.unread_known > taken + framing) {
    live.unread_known -= taken + framing;
    return true;
  }
  live.unread_known = live.client.unread_bytes();
  return live.unread_known > 0;
}

// The connection's read side: ends the connection when the service ends it, when the read
// fails, or once our own close has been answered. A close frame, the service's or the one the
// client sends after a frame that fails the connection, ends the read as it goes by: the
// connection ends with it, and the client awaits the TCP close behind. The actions of a burst
// are queued together, once the connection holds nothing more to read at once.
net::awaitable<void> read_frames(LiveConnection& live, SessionTask& task, ActionBatch& batch, SessionScratch& scratch) {
  for (;;) {
    WsRead frame = co_await live.client.read();
    if (frame.kind != WsReadKind::Text || live.ending) batch.flush(ActionBatch::Flush::Settled);
    switch (frame.kind) {
      case WsReadKind::Text:
        if (live.ending) break;
        if (auto handled = handle_session_message(frame.text, *task.events, task.osc, batch, scratch); !handled) {
          // A frame can be megabytes long, and the reason can quote one of its values whole.
          eprint_line(fmt::format("Received message: {}", cut_for_line(frame.text, kLineQuoteChars)));
          eprint_line(fmt::format("Error handling message: {}", cut_for_line(handled.error(), kLineQuoteChars)));
        }
        if (batch.size() == 0) break;
        if (batch.size() >= ActionBatch::capacity) {
          // A hand-off wakes the lane: worth it only when the backlog is a real one.
          live.unread_known = live.client.unread_bytes();
          batch.flush(live.unread_known >= lane_backlog ? ActionBatch::Flush::Behind : ActionBatch::Flush::CaughtUp);
        } else if (!more_to_read(live, frame.text.size())) {
          batch.flush(ActionBatch::Flush::CaughtUp);
        } else {
          batch.hold();
        }
        break;
      case WsReadKind::Closed:
        if (!live.closing) print_line("WebSocket closed by server");
        co_return;
      case WsReadKind::Ended: co_return;
      case WsReadKind::Failed:
        if (!live.ending) eprint_line(fmt::format("WebSocket error: {}", frame.error));
        co_return;
      case WsReadKind::Aborted: co_return;
    }
  }
}

// The connection's write side, its only writer: WebSocketConnection::send only queues. The
// queue closes only when the session is ended: what it still holds is sent, then the close
// frame. A failed write ends the sending (later sends find the queue closed), not the reading.
net::awaitable<void> write_texts(LiveConnection& live, ChannelReceiver<std::string> outgoing) {
  for (;;) {
    auto [ec, text] = co_await outgoing.async_recv(net::as_tuple(net::use_awaitable));
    if (ec) co_return;  // the connection ended
    if (!text) {
      outgoing = ChannelReceiver<std::string>();
      live.end();
      live.closing = true;
      co_await live.client.close();
      break;
    }
    auto sent = co_await live.client.write(*text);
    if (!sent) {
      // Cut off with its connection: that end is silent.
      if (cancelled(co_await net::this_coro::cancellation_state)) co_return;
      eprint_line(fmt::format("Error sending message: {}", sent.error()));
      outgoing = ChannelReceiver<std::string>();
      break;
    }
  }
  co_await idle_until_cancelled();
}

// Runs one connection until it ends; true when the session task was aborted meanwhile (or
// before, `aborted`), which ends the connection in order instead of cutting it.
net::awaitable<bool> run_connection(WsClient& client, ChannelReceiver<std::string> outgoing, SessionTask& task,
                                    ActionBatch& batch, SessionScratch& scratch, bool aborted) {
  using namespace net::experimental::awaitable_operators;
  LiveConnection live{client, task.client_options.close_timeout};
  co_await net::this_coro::reset_cancellation_state(net::enable_terminal_cancellation(), EndOnAbort{&live});
  if (aborted) live.end();
  co_await (read_frames(live, task, batch, scratch) || write_texts(live, std::move(outgoing)));
  // The queue closes only when the session is ended, which may overtake the abort.
  aborted = aborted || live.ending || cancelled(co_await net::this_coro::cancellation_state);
  // Back to plain aborts, which the pause and the next attempt take at once.
  co_await net::this_coro::reset_cancellation_state();
  co_return aborted;
}

enum class AfterEnd { Retry, Exit, Aborted };

// The one pause before the next attempt, after a failed attempt or, `lost`, a connection
// that ended: Exit when the reconnect flag is off, Aborted when the task was aborted in the
// pause (disconnect then does what Exit would).
net::awaitable<AfterEnd> retry_after_pause(const SessionTask& task, bool lost) {
  if (!task.shared->lock()->reconnect) {
    print_line("Reconnection disabled, exiting");
    co_return AfterEnd::Exit;
  }
  if (lost) {
    store_and_emit(task.shared, *task.events, ConnectionState::Disconnected);
    print_line("Connection lost, reconnecting in 2 seconds...");
  } else {
    print_line("Connection failed, retrying in 2 seconds...");
  }
  net::steady_timer timer(task.strand, retry_delay);
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  if (ec) co_return AfterEnd::Aborted;
  store_and_emit(task.shared, *task.events, ConnectionState::Connecting);
  co_return AfterEnd::Retry;
}

// Ends a batch with the task that owns it, however the task ends; every connection has
// flushed it as it ended.
struct BatchCloser {
  std::shared_ptr<ActionBatch> batch;
  ~BatchCloser() { batch->close(); }
};

net::awaitable<void> cloud_session_task(SessionTask task) {
  SessionScratch scratch;
  BatchCloser batch{std::make_shared<ActionBatch>(task.strand, task.send_lane, task.events, task.limiter)};
  for (;;) {
    auto attempt = begin_attempt(task.shared);
    if (!attempt) break;

    auto connected = co_await WsClient::connect(task.strand, attempt->url, task.client_options);
    // An abort that comes as the connection is made still lets it send what was queued.
    const bool aborted = cancelled(co_await net::this_coro::cancellation_state);
    if (aborted && !connected) co_return;
    if (!connected) {
      eprint_line(fmt::format("Failed to connect: {}", connected.error()));
      store_and_emit(task.shared, *task.events, ConnectionState::Error);
      // The receiver goes with the attempt, and with it the texts queued meanwhile.
      const AfterEnd next = co_await retry_after_pause(task, false);
      if (next == AfterEnd::Aborted) co_return;
      if (next == AfterEnd::Retry) continue;
      break;
    }

    std::shared_ptr<WsClient> client = std::move(*connected);
    if (!aborted) {
      print_line(fmt::format("WebSocket connected to {}", cut_for_line(attempt->socket_url, kLineQuoteChars)));
      store_and_emit(task.shared, *task.events, ConnectionState::Connected);
    } else {
      // The abort is taken here: left in the task's state, it would make the next co_await
      // throw, and the connection would be cut instead of ended in order.
      co_await net::this_coro::reset_cancellation_state();
    }
    if (co_await run_connection(*client, std::move(attempt->outgoing), task, *batch.batch, scratch, aborted))
      co_return;
    client.reset();
    const AfterEnd next = co_await retry_after_pause(task, true);
    if (next == AfterEnd::Aborted) co_return;
    if (next == AfterEnd::Retry) continue;
    break;
  }

  // Exit: the object's reference to the limiter goes first, the task's own when the frame ends.
  std::shared_ptr<RateLimiter> released;
  std::swap(released, task.shared->lock()->limiter);
  released.reset();
  store_and_emit(task.shared, *task.events, ConnectionState::Disconnected);
}

}  // namespace

std::string_view connection_state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Error: return "error";
  }
  return "disconnected";
}

json::value write_connection_state(ConnectionState state) { return json::string(connection_state_text(state)); }

std::string session_url(std::string_view socket_url, std::string_view token) {
  std::string url;
  url.reserve(socket_url.size() + 10 + token.size());
  url.append(socket_url).append("/?qeToken=");
  append_percent_encoded(url, token);
  return url;
}

void SessionEvents::emit(std::string_view event, json::value payload) {
  std::lock_guard lock(mutex_);
  if (open_) app_.emit(event, std::move(payload));
}

void SessionEvents::emit_text(std::string_view event, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (open_) app_.emit_text(event, text);
}

void SessionEvents::emit_snapshot(std::string_view event, json::value payload) {
  std::lock_guard lock(mutex_);
  if (open_) app_.emit_snapshot(event, std::move(payload));
}

void SessionEvents::emit_text_snapshot(std::string_view event, std::string_view snapshot, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (open_) app_.emit_text_snapshot(event, snapshot, text);
}

void SessionEvents::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool SessionEvents::closed() const {
  std::lock_guard lock(mutex_);
  return !open_;
}

ActionBatch::ActionBatch(net::any_io_executor strand, net::any_io_executor lane, std::shared_ptr<SessionEvents> events,
                         std::shared_ptr<RateLimiter> limiter)
    : events_(std::move(events)),
      limiter_(std::move(limiter)),
      timer_(std::move(strand)),
      lane_(std::move(lane)),
      filling_(std::make_unique<Held>()) {
  for (std::size_t i = 0; i < lane_depth; ++i) spare_.push_back(std::make_unique<Held>());
}

QueuedMessage& ActionBatch::slot() {
  Held& held = *filling_;
  if (held.slots.size() <= held.size) {
    held.slots.resize(held.size + 1);
    held.incoming.resize(held.size + 1);
  }
  return held.slots[held.size];
}

std::string& ActionBatch::incoming() {
  slot();
  return filling_->incoming[filling_->size];
}

Status ActionBatch::commit() {
  Status accepted = limiter_->accepts();
  if (accepted) [[likely]] {
    ++filling_->size;
    return accepted;
  }
  // The limiter stops as the session ends (disconnect closes the events first): from then on
  // nothing read is handled.
  if (events_->closed()) return {};
  const std::string& incoming = filling_->incoming[filling_->size];
  if (!incoming.empty()) events_->emit_text("incoming-osc", incoming);
  return accepted;
}

void ActionBatch::flush(Flush how) {
  if (closed_) return;
  std::unique_lock lock(lane_mutex_);
  if (!lane_busy_ && (how != Flush::Behind || filling_->size == 0)) {
    // Nothing is waiting in the lane, so nothing handed over earlier can come after this.
    lock.unlock();
    send(*filling_);
    return;
  }
  if (filling_->size != 0) hand_to_lane(lock);
  if (how == Flush::Settled) lane_changed_.wait(lock, [this] { return !lane_busy_; });
}

// Queues the batch being filled behind the lane's work, starting the lane when it is idle,
// and takes a spare one to fill next, waiting for the lane to send one when none is left.
void ActionBatch::hand_to_lane(std::unique_lock<std::mutex>& lock) {
  handed_.push_back(std::move(filling_));
  if (!lane_busy_) {
    lane_busy_ = true;
    lock.unlock();
    net::post(lane_, [self = shared_from_this()] { self->run_lane(); });
    lock.lock();
  }
  lane_changed_.wait(lock, [this] { return !spare_.empty(); });
  filling_ = std::move(spare_.back());
  spare_.pop_back();
}

// On the lane: sends what was handed over, in order, until nothing is left.
void ActionBatch::run_lane() {
  for (;;) {
    std::unique_ptr<Held> held;
    {
      std::lock_guard lock(lane_mutex_);
      if (handed_.empty()) {
        lane_busy_ = false;
        lane_changed_.notify_all();
        return;
      }
      held = std::move(handed_.front());
      handed_.pop_front();
    }
    send(*held);
    {
      std::lock_guard lock(lane_mutex_);
      spare_.push_back(std::move(held));
    }
    lane_changed_.notify_all();
  }
}

void ActionBatch::send(Held& held) {
  if (held.size == 0) return;
  const std::size_t count = std::exchange(held.size, 0);
  auto announce = [this, &held](std::size_t i) {
    if (!held.incoming[i].empty()) events_->emit_text("incoming-osc", held.incoming[i]);
  };
  // Refused only by a limiter that stopped after commit() took these: they go with what the
  // limiter held, as the session ends.
  (void)limiter_->enqueue_all(std::span(held.slots.data(), count), announce);
}

void ActionBatch::hold() {
  if (timer_armed_ || closed_) return;
  timer_armed_ = true;
  timer_.expires_after(longest_hold);
  // Not cancelled by a flush: one that fires early finds less, or nothing, held.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->timer_armed_ = false;
    if (!ec) self->flush(Flush::CaughtUp);
  });
}

void ActionBatch::close() {
  closed_ = true;
  filling_->size = 0;
}

Status handle_audience_action(std::string_view data, EventEmitter& events, const OscSettings& osc,
                              ActionBatch& batch, SessionScratch& scratch) {
  if (auto decoded = base64_decode_to(data, scratch.decoded); !decoded)
    return fail(fmt::format("Failed to decode base64: {}", decoded.error()));
  QueuedMessage& queued = batch.slot();
  auto kind = osc::decode(scratch.decoded, queued.message);
  if (!kind) return fail(fmt::format("Failed to decode OSC packet: {}", kind.error()));
  if (*kind == osc::PacketKind::Bundle) return fail("OSC bundles not supported");

  std::string& incoming = batch.incoming();
  incoming.clear();
  if (events.wants("incoming-osc")) incoming = incoming_osc_payload_text(queued.message);

  if (*osc.conform_args_to_float->lock()) {
    for (auto& arg : queued.message.args) arg = osc_arg_to_float(arg);
  }
  if (auto encoded = osc::encode(queued.message, queued.packet); !encoded)
    return fail(fmt::format("Failed to encode OSC: {}", encoded.error()));
  return batch.commit();
}

Status handle_session_message(std::string_view text, EventEmitter& events, const OscSettings& osc,
                              ActionBatch& batch, SessionScratch& scratch) {
  auto message = read_audience_message(text);
  if (!message) return fail(message.error());
  if (auto* action = std::get_if<AudienceAction>(&*message))
    return handle_audience_action(action->data, events, osc, batch, scratch);
  // Whatever the service says next comes after the actions it said before.
  batch.flush();
  if (auto* layout = std::get_if<SetLayoutState>(&*message)) {
    // A layout state is a snapshot: a page that has not yet received one needs only the
    // latest. Every other incoming message is delivered.
    events.emit_text_snapshot("incoming-message", "setLayoutState", set_layout_state_text(layout->data));
    events.emit_text_snapshot("app-state", "app-state", app_state_payload_text(layout->data));
    return {};
  }
  events.emit_text("incoming-message", text);
  return {};
}

WebSocketConnection::WebSocketConnection(EventEmitter& app, net::any_io_executor executor,
                                         net::any_io_executor send_lane, OscSettings osc,
                                         SharedCell<WsServer> ws_server, RateLimiterConfig limiter_config,
                                         WsClientOptions client_options)
    : app_(&app),
      executor_(std::move(executor)),
      send_lane_(std::move(send_lane)),
      osc_(std::move(osc)),
      ws_server_(std::move(ws_server)),
      client_options_(std::move(client_options)),
      events_(std::make_shared<SessionEvents>(app)),
      shared_(make_cell<SessionShared>()) {
  shared_->lock()->limiter_config = std::move(limiter_config);
}

void WebSocketConnection::connect(std::string socket_url, std::string token) {
  {
    auto session = shared_->lock();
    session->socket_url = std::move(socket_url);
    session->qe_token = std::move(token);
    session->reconnect = true;
  }
  set_state(ConnectionState::Connecting);
  RateLimiterConfig config = shared_->lock()->limiter_config;
  // The limiter gets a strand of its own for its ticks and configuration changes.
  auto limiter = RateLimiter::start(net::make_strand(executor_), std::move(config), events_,
                                    make_send_and_broadcast(osc_, ws_server_));
  shared_->lock()->limiter = limiter;
  Strand strand = net::make_strand(executor_);
  session_task_ = spawn_task(
      strand, cloud_session_task(
                  SessionTask{events_, shared_, osc_, std::move(limiter), client_options_, strand, send_lane_}));
}

ConnectionState WebSocketConnection::get_state() const { return shared_->lock()->state; }

void WebSocketConnection::set_state(ConnectionState state) { store_and_emit(shared_, *events_, state); }

Status WebSocketConnection::send(std::string text) {
  // Queued under the lock, so never into a queue that the task is replacing at that moment.
  auto session = shared_->lock();
  if (!session->outgoing) return fail("Not connected");
  if (auto queued = session->outgoing->send(std::move(text)); !queued)
    return fail(fmt::format("Failed to send message: {}", queued.error()));
  return {};
}

RateLimiterConfig WebSocketConnection::get_rate_limiter_config() const { return shared_->lock()->limiter_config; }

void WebSocketConnection::set_rate_limiter_config(RateLimiterConfig config) {
  std::shared_ptr<RateLimiter> limiter;
  {
    auto session = shared_->lock();
    session->limiter_config = config;
    limiter = session->limiter;
  }
  if (limiter) (void)limiter->update_config(std::move(config));
}

void WebSocketConnection::disconnect() {
  std::optional<ChannelSender<std::string>> sender;
  std::shared_ptr<RateLimiter> limiter;
  {
    auto session = shared_->lock();
    session->reconnect = false;
    std::swap(sender, session->outgoing);
    std::swap(limiter, session->limiter);
  }
  // First, so that what the session still holds or reads is dropped unsaid, never refused
  // aloud by the limiter that stops next.
  events_->close();
  sender.reset();  // its queue closes: the writer sends what is queued, then closes the connection
  if (limiter) limiter->stop();
  limiter.reset();
  session_task_.abort();
  session_task_ = TaskHandle();
  shared_->lock()->state = ConnectionState::Disconnected;
  app_->emit("connection-state-changed", write_connection_state(ConnectionState::Disconnected));
}

}  // namespace pellix
