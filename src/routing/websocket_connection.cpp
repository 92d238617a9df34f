#include "routing/websocket_connection.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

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

void store_and_emit(const SharedCell<ConnectionState>& cell, EventEmitter& events, ConnectionState state) {
  *cell->lock() = state;
  events.emit("connection-state-changed", write_connection_state(state));
}

// Everything one session task is given; the cells are the connection object's own.
struct SessionTask {
  std::shared_ptr<SessionEvents> events;
  SharedCell<std::optional<std::string>> socket_url;
  SharedCell<std::optional<std::string>> qe_token;
  SharedCell<std::optional<ChannelSender<std::string>>> outgoing_sender;
  SharedCell<ConnectionState> state;
  OscSettings osc;
  std::shared_ptr<RateLimiter> limiter;
  SharedCell<bool> reconnect;
  SharedCell<std::shared_ptr<RateLimiter>> limiter_slot;
  WsClientOptions client_options;
  Strand strand;
};

// Only this pump writes to the client; WebSocketConnection::send only queues.
net::awaitable<void> outgoing_pump_task(std::shared_ptr<WsClient> client, ChannelReceiver<std::string> outgoing) {
  for (;;) {
    auto [ec, text] = co_await outgoing.async_recv(net::as_tuple(net::use_awaitable));
    if (ec || !text) co_return;
    auto sent = co_await client->write(*text);
    if (!sent) {
      // Aborted with its connection: that end is silent.
      if ((co_await net::this_coro::cancellation_state).cancelled() == net::cancellation_type::none)
        eprint_line(fmt::format("Error sending message: {}", sent.error()));
      co_return;
    }
  }
}

// Waits out the pause before the next attempt; false when the task was aborted meanwhile.
net::awaitable<bool> pause(const Strand& strand) {
  net::steady_timer timer(strand, retry_delay);
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  co_return !ec;
}

bool reconnect_on(const SharedCell<bool>& flag) { return *flag->lock(); }

net::awaitable<void> cloud_session_task(SessionTask task) {
  SessionScratch scratch;
  for (;;) {
    std::string url;
    std::string socket_url;
    {
      auto url_cell = task.socket_url->lock();
      auto token_cell = task.qe_token->lock();
      if (!url_cell->has_value() || !token_cell->has_value()) break;
      socket_url = **url_cell;
      url = session_url(socket_url, **token_cell);
    }

    auto [sender, receiver] = make_channel<std::string>();
    {
      // The previous sender is released after the lock, when `published` goes.
      std::optional<ChannelSender<std::string>> published(std::move(sender));
      std::swap(*task.outgoing_sender->lock(), published);
    }

    auto connected = co_await WsClient::connect(task.strand, url, task.client_options);
    if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) co_return;
    if (!connected) {
      eprint_line(fmt::format("Failed to connect: {}", connected.error()));
      store_and_emit(task.state, *task.events, ConnectionState::Error);
      if (!reconnect_on(task.reconnect)) {
        print_line("Reconnection disabled, exiting");
        break;
      }
      print_line("Connection failed, retrying in 2 seconds...");
      if (!co_await pause(task.strand)) co_return;
      store_and_emit(task.state, *task.events, ConnectionState::Connecting);
      continue;  // the receiver goes, and with it the texts queued meanwhile
    }

    print_line(fmt::format("WebSocket connected to {}", socket_url));
    store_and_emit(task.state, *task.events, ConnectionState::Connected);
    std::shared_ptr<WsClient> client = std::move(*connected);
    TaskHandle pump = spawn_task(task.strand, outgoing_pump_task(client, std::move(receiver)));

    bool reading = true;
    while (reading) {
      WsRead frame = co_await client->read();
      switch (frame.kind) {
        case WsReadKind::Text:
          if (auto handled = handle_session_message(frame.text, *task.events, task.osc, *task.limiter, scratch);
              !handled) {
            eprint_line(fmt::format("Received message: {}", frame.text));
            eprint_line(fmt::format("Error handling message: {}", handled.error()));
          }
          break;
        case WsReadKind::Closed:
          print_line("WebSocket closed by server");
          reading = false;
          break;
        case WsReadKind::Ended: reading = false; break;
        case WsReadKind::Failed:
          eprint_line(fmt::format("WebSocket error: {}", frame.error));
          reading = false;
          break;
        case WsReadKind::Aborted: co_return;  // the pump ends when disconnect closes its queue
      }
    }
    pump.abort();
    client.reset();
    if (!reconnect_on(task.reconnect)) {
      print_line("Reconnection disabled, exiting");
      break;
    }
    store_and_emit(task.state, *task.events, ConnectionState::Disconnected);
    print_line("Connection lost, reconnecting in 2 seconds...");
    if (!co_await pause(task.strand)) co_return;
    store_and_emit(task.state, *task.events, ConnectionState::Connecting);
  }

  // Exit: the slot's reference goes first, the task's own when the frame ends.
  task.limiter_slot->lock()->reset();
  store_and_emit(task.state, *task.events, ConnectionState::Disconnected);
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

void SessionEvents::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

Status handle_audience_action(std::string_view data, EventEmitter& events, const OscSettings& osc,
                              RateLimiter& limiter, SessionScratch& scratch) {
  if (auto decoded = base64_decode_to(data, scratch.decoded); !decoded)
    return fail(fmt::format("Failed to decode base64: {}", decoded.error()));
  osc::Message message;
  auto kind = osc::decode(scratch.decoded, message);
  if (!kind) return fail(fmt::format("Failed to decode OSC packet: {}", kind.error()));
  if (*kind == osc::PacketKind::Bundle) return fail("OSC bundles not supported");

  if (events.wants("incoming-osc")) events.emit("incoming-osc", json::string(incoming_osc_payload_text(message)));

  if (*osc.conform_args_to_float->lock()) {
    for (auto& arg : message.args) arg = osc_arg_to_float(arg);
  }
  std::vector<std::uint8_t> packet;
  if (auto encoded = osc::encode(message, packet); !encoded)
    return fail(fmt::format("Failed to encode OSC: {}", encoded.error()));
  return limiter.enqueue(std::move(message), std::move(packet));
}

Status handle_session_message(std::string_view text, EventEmitter& events, const OscSettings& osc,
                              RateLimiter& limiter, SessionScratch& scratch) {
  auto message = read_audience_message(text);
  if (!message) return fail(message.error());
  if (auto* action = std::get_if<AudienceAction>(&*message))
    return handle_audience_action(action->data, events, osc, limiter, scratch);
  if (auto* layout = std::get_if<SetLayoutState>(&*message)) {
    events.emit("incoming-message", json::string(set_layout_state_text(layout->data)));
    events.emit("app-state", json::string(app_state_payload_text(layout->data)));
    return {};
  }
  events.emit("incoming-message", json::string(text));
  return {};
}

WebSocketConnection::WebSocketConnection(EventEmitter& app, net::any_io_executor executor, OscSettings osc,
                                         SharedCell<WsServer> ws_server, RateLimiterConfig limiter_config,
                                         WsClientOptions client_options)
    : app_(&app),
      executor_(std::move(executor)),
      osc_(std::move(osc)),
      ws_server_(std::move(ws_server)),
      client_options_(std::move(client_options)),
      events_(std::make_shared<SessionEvents>(app)),
      state_(make_cell<ConnectionState>(ConnectionState::Disconnected)),
      outgoing_sender_(make_cell<std::optional<ChannelSender<std::string>>>()),
      limiter_(make_cell<std::shared_ptr<RateLimiter>>()),
      limiter_config_(make_cell<RateLimiterConfig>(std::move(limiter_config))),
      socket_url_(make_cell<std::optional<std::string>>()),
      qe_token_(make_cell<std::optional<std::string>>()),
      reconnect_(make_cell<bool>(true)) {}

void WebSocketConnection::connect(std::string socket_url, std::string token) {
  *socket_url_->lock() = std::move(socket_url);
  *qe_token_->lock() = std::move(token);
  *reconnect_->lock() = true;
  set_state(ConnectionState::Connecting);
  RateLimiterConfig config = *limiter_config_->lock();
  // The limiter gets a strand of its own: it sends while the session reads the next frame.
  auto limiter = RateLimiter::start(net::make_strand(executor_), std::move(config), events_,
                                    make_send_and_broadcast(osc_, ws_server_));
  *limiter_->lock() = limiter;
  Strand strand = net::make_strand(executor_);
  session_task_ = spawn_task(strand, cloud_session_task(SessionTask{events_, socket_url_, qe_token_, outgoing_sender_,
                                                                    state_, osc_, std::move(limiter), reconnect_,
                                                                    limiter_, client_options_, strand}));
}

ConnectionState WebSocketConnection::get_state() const { return *state_->lock(); }

void WebSocketConnection::set_state(ConnectionState state) { store_and_emit(state_, *events_, state); }

Status WebSocketConnection::send(std::string text) {
  auto slot = outgoing_sender_->lock();
  if (!slot->has_value()) return fail("Not connected");
  if (auto queued = (*slot)->send(std::move(text)); !queued)
    return fail(fmt::format("Failed to send message: {}", queued.error()));
  return {};
}

RateLimiterConfig WebSocketConnection::get_rate_limiter_config() const { return *limiter_config_->lock(); }

void WebSocketConnection::set_rate_limiter_config(RateLimiterConfig config) {
  *limiter_config_->lock() = config;
  auto slot = limiter_->lock();
  if (*slot) (void)(*slot)->update_config(std::move(config));
}

void WebSocketConnection::disconnect() {
  *reconnect_->lock() = false;
  std::optional<ChannelSender<std::string>> sender;
  std::swap(sender, *outgoing_sender_->lock());
  sender.reset();  // its queue closes: the pump sends what is queued, then ends
  std::shared_ptr<RateLimiter> limiter;
  std::swap(limiter, *limiter_->lock());
  if (limiter) limiter->stop();
  limiter.reset();
  session_task_.abort();
  session_task_ = TaskHandle();
  events_->close();
  *state_->lock() = ConnectionState::Disconnected;
  app_->emit("connection-state-changed", write_connection_state(ConnectionState::Disconnected));
}

}  // namespace pellix
