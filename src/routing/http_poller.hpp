#pragma once
// The HTTP poller: at a fixed interval it GETs a URL with the stored QE token as bearer
// credential; a body holding standard Base64 text is decoded and sent unchanged as one UDP
// datagram to the OSC target, bypassing the rate limiter and the float conversion, then
// broadcast to the local WebSocket clients and reported as "http-poller-osc". A failed poll
// is written to standard error, kept as the last error and reported as "http-poller-error".
//
// An HttpPoller lives in AppState's http_poller cell: every member function runs under that
// cell's lock. Lock order inside a poll, one at a time: OscSettings' cells, then the
// ws_server cell, then the run's statistics.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "platform/async/cell.hpp"
#include "platform/async/events.hpp"
#include "platform/async/task.hpp"
#include "routing/osc_output.hpp"

namespace pellix {

class WsServer;

namespace detail {
struct PollerRun;
}

struct HttpPollerStatus {
  bool running = false;
  std::string url;
  std::uint64_t interval_ms = 100;
  std::uint64_t messages_received = 0;
  std::optional<std::string> last_error;
};

// {"running", "url", "intervalMs", "messagesReceived", "lastError"} in this order;
// lastError is null when there is none.
boost::json::object to_json(const HttpPollerStatus& status);

// Where a polling task sends what it gets. `events` must outlive the task (the application
// handle does); the task keeps copies of the two cell references.
struct PollerOutputs {
  EventEmitter& events;
  OscSettings osc;
  SharedCell<WsServer> ws_server;
};

// The period of the polling timer: interval_ms, at least 10 ms, saturating at the largest
// period the clock can hold.
std::chrono::steady_clock::duration poll_period(std::uint64_t interval_ms);

class HttpPoller {
 public:
  // Stopped, url "", interval 100 ms, no statistics, no task.
  HttpPoller();
  ~HttpPoller();
  HttpPoller(const HttpPoller&) = delete;
  HttpPoller& operator=(const HttpPoller&) = delete;

  // Aborts an earlier task and starts a new one with a fresh statistics record, so nothing
  // the old task still does can reach the new run. The url is neither trimmed nor checked;
  // the first request goes out at once. The HTTP requests run on the blocking pool.
  void start(std::string url, std::uint64_t interval_ms, std::string token, PollerOutputs outputs,
             const Executor& executor);

  // Stops polling; the last count and the last error stay readable until the next start.
  void stop();

  HttpPollerStatus status() const;

 private:
  std::string url_;
  std::uint64_t interval_ms_ = 100;
  bool running_ = false;
  std::shared_ptr<detail::PollerRun> run_;
  TaskHandle task_;
};

}  // namespace pellix
