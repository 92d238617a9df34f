#pragma once
// The cloud layout session: the object that AppState's `connection` cell holds, and the task
// behind it that connects, reconnects, reads the service's messages and pumps the
// interface's texts out.
//
// Locks: the `connection` cell's lock comes first and is held around a whole operation of
// this object; inside it the session's own lock is taken alone, never across a wait, an
// emit, a line of output or a send. The session task takes only the session's lock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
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
  void emit_text(std::string_view event, std::string_view text) override;
  void emit_snapshot(std::string_view event, boost::json::value payload) override;
  void emit_text_snapshot(std::string_view event, std::string_view snapshot, std::string_view text) override;
  bool wants(std::string_view event) const override { return app_.wants(event); }
  void close();
  // True once the session has ended.
  bool closed() const;

 private:
  EventEmitter& app_;
  mutable std::mutex mutex_;
  bool open_ = true;
};

// Audience actions read and not yet queued in the limiter. They go to the limiter together
// (under "none" their datagrams leave in one system call) as soon as the connection has nothing
// more to read at once, when `capacity` are held, before any other message is handled, when
// the connection ends, and at the latest `longest_hold` after the first of them was held.
//
// While the session is behind, a full batch is handed to the sending lane, which queues it
// and sends it while the session reads the next frames; batches leave in the order read. When
// the session has caught up and the lane is idle, the batch is sent on the session's own
// thread, with no hand-off. Used on the session's strand only, apart from the lane's side.
class ActionBatch : public std::enable_shared_from_this<ActionBatch> {
 public:
  static constexpr std::size_t capacity = 32;
  static constexpr auto longest_hold = std::chrono::milliseconds(1);
  // Batches the lane may hold while the session fills the next one; a session that hands
  // over one more waits until the lane has sent one.
  static constexpr std::size_t lane_depth = 3;

  enum class Flush {
    Behind,    // more is waiting to be read: the lane sends the batch meanwhile
    CaughtUp,  // nothing more waiting: sent at once unless the lane is still busy
    Settled,   // as CaughtUp, and everything handed to the lane is sent before this returns,
               // so what the caller emits next comes after it
  };

  ActionBatch(boost::asio::any_io_executor strand, boost::asio::any_io_executor lane,
              std::shared_ptr<SessionEvents> events, std::shared_ptr<RateLimiter> limiter);

  // The next action is decoded into slot() and its "incoming-osc" payload text into
  // incoming() (left empty when no page listens), then held by commit(). commit() gives the
  // limiter's error, after the action's "incoming-osc", once the limiter has stopped while
  // the session goes on; once the session has ended, the action is dropped unsaid.
  QueuedMessage& slot();
  std::string& incoming();
  Status commit();
  std::size_t size() const { return filling_->size; }

  // Hands what is held to the limiter: each action's "incoming-osc", then its packet, in the
  // order read. Actions that a limiter stopped since their commit() refuses go unsent and
  // unsaid, like the entries the limiter itself drops when it stops.
  void flush(Flush how = Flush::Settled);
  // Holds what is held a little longer: arms the timer that flushes it, unless armed.
  void hold();
  // Ends the batch, dropping what is still held: a timer that fires later does nothing.
  // What was handed to the lane is still sent.
  void close();

 private:
  struct Held {
    std::vector<QueuedMessage> slots;
    std::vector<std::string> incoming;
    std::size_t size = 0;
  };

  void send(Held& held);
  void hand_to_lane(std::unique_lock<std::mutex>& lock);
  void run_lane();

  std::shared_ptr<SessionEvents> events_;
  std::shared_ptr<RateLimiter> limiter_;
  boost::asio::steady_timer timer_;
  boost::asio::any_io_executor lane_;
  bool timer_armed_ = false;
  bool closed_ = false;
  std::unique_ptr<Held> filling_;

  // Shared with the lane's thread.
  std::mutex lane_mutex_;
  std::condition_variable lane_changed_;
  std::deque<std::unique_ptr<Held>> handed_;  // in the order read
  // To fill next. With the one being filled and those in the lane, `lane_depth` + 1 in all.
  std::vector<std::unique_ptr<Held>> spare_;
  bool lane_busy_ = false;  // a run of the lane is posted or running
};

// Reused buffers of one session's message handling.
struct SessionScratch {
  std::vector<std::uint8_t> decoded;
};

// One received text: events, and for an audience action a packet held in the batch, which
// is flushed first when the text is anything else.
Status handle_session_message(std::string_view text, EventEmitter& events, const OscSettings& osc,
                              ActionBatch& batch, SessionScratch& scratch);
Status handle_audience_action(std::string_view data, EventEmitter& events, const OscSettings& osc,
                              ActionBatch& batch, SessionScratch& scratch);

class WebSocketConnection {
 public:
  // `app` outlives the object and its task. A new object is "disconnected" and holds the
  // given rate-limiter configuration. The session runs on `executor`; `send_lane` sends the
  // datagrams of a backlog meanwhile (see ActionBatch).
  WebSocketConnection(EventEmitter& app, boost::asio::any_io_executor executor,
                      boost::asio::any_io_executor send_lane, OscSettings osc,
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

  // Ends the session: no more reconnects, the events are closed (what the session still
  // holds or reads is dropped unsaid), the outgoing queue and the limiter are released (the
  // limiter stops at once), the task is aborted, and "disconnected" is reported. Waits neither
  // for the task nor for a send: a standing connection still sends the texts queued before,
  // then closes in order, within the close time-out.
  void disconnect();

 private:
  EventEmitter* app_;
  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor send_lane_;
  OscSettings osc_;
  SharedCell<WsServer> ws_server_;
  WsClientOptions client_options_;
  std::shared_ptr<SessionEvents> events_;
  // What the object and its session task share; the task keeps it after the object goes.
  SharedCell<SessionShared> shared_;
  TaskHandle session_task_;
};

}  // namespace pellix
