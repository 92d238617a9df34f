#pragma once
// The cloud layout session: the object that AppState's `connection` cell holds, and the task
// behind it that connects, reconnects, reads the service's messages and pumps the
// interface's texts out.
//
// Locks: the `connection` cell's lock comes first and is held around a whole operation of
// this object; inside it the session's own lock is taken alone, never across a wait, an
// emit, a line of output or a send. The session task takes only the session's lock.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "platform/async/cell.hpp"
#include "platform/async/events.hpp"
#include "platform/async/task.hpp"
#include "platform/net/ws_client.hpp"
#include "platform/result.hpp"
#include "routing/osc_output.hpp"
#include "routing/rate_limiter.hpp"

namespace pellix {

class WsServer;
struct SessionShared;

enum class ConnectionState { Disconnected, Connecting, Connected, Error };

// "disconnected", "connecting", "connected", "error".
std::string_view connection_state_text(ConnectionState state);
// The text as a JSON string: the payload of "connection-state-changed".
boost::json::value write_connection_state(ConnectionState state);

// "{socket URL}/?qeToken={token}" with the token percent-encoded outside the unreserved
// URL characters, so a well-formed token stands unchanged.
std::string session_url(std::string_view socket_url, std::string_view token);

// Passes events on to the interface until closed. A session's task and its limiter emit
// through one gate, and ending the session closes it: once close() has returned, nothing
// of that session can reach the interface any more.
class SessionEvents final : public EventEmitter {
 public:
  explicit SessionEvents(EventEmitter& app) : app_(app) {}
  void emit(std::string_view event, boost::json::value payload) override;
  bool wants(std::string_view event) const override { return app_.wants(event); }
  void close();

 private:
  EventEmitter& app_;
  std::mutex mutex_;
  bool open_ = true;
};

// Reused buffers of one session's message handling.
struct SessionScratch {
  std::vector<std::uint8_t> decoded;
};

// One received text: events, and for an audience action a packet queued in the limiter.
Status handle_session_message(std::string_view text, EventEmitter& events, const OscSettings& osc,
                              RateLimiter& limiter, SessionScratch& scratch);
Status handle_audience_action(std::string_view data, EventEmitter& events, const OscSettings& osc,
                              RateLimiter& limiter, SessionScratch& scratch);

class WebSocketConnection {
 public:
  // `app` outlives the object and its task. A new object is "disconnected" and holds the
  // given rate-limiter configuration.
  WebSocketConnection(EventEmitter& app, boost::asio::any_io_executor executor, OscSettings osc,
                      SharedCell<WsServer> ws_server, RateLimiterConfig limiter_config,
                      WsClientOptions client_options = {});
  WebSocketConnection(WebSocketConnection&&) noexcept = default;
  WebSocketConnection& operator=(WebSocketConnection&&) noexcept = default;

  // Starts the session of a new object: reports "connecting", starts the rate limiter and the
  // session task. Call once.
  void connect(std::string socket_url, std::string token);

  ConnectionState get_state() const;
  // Stores the state and emits it, also when it equals the stored one.
  void set_state(ConnectionState state);

  // Queues text for the session's outgoing pump: "Not connected" before the first attempt,
  // "Failed to send message: channel closed" while no attempt holds the queue.
  Status send(std::string text);

  RateLimiterConfig get_rate_limiter_config() const;
  // Stores the configuration and passes it to the running limiter, if any.
  void set_rate_limiter_config(RateLimiterConfig config);

  // Ends the session: no more reconnects, the outgoing queue and the limiter are released
  // (the limiter stops at once), the task is aborted, the events are closed, and
  // "disconnected" is reported. Does not wait for the task: a standing connection still
  // sends the texts queued before, then closes in order, within the close time-out.
  void disconnect();

 private:
  EventEmitter* app_;
  boost::asio::any_io_executor executor_;
  OscSettings osc_;
  SharedCell<WsServer> ws_server_;
  WsClientOptions client_options_;
  std::shared_ptr<SessionEvents> events_;
  // What the object and its session task share; the task keeps it after the object goes.
  SharedCell<SessionShared> shared_;
  TaskHandle session_task_;
};

}  // namespace pellix
