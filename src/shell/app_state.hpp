#pragma once
// The managed application state: four cells, each behind its own lock, built once by run()
// and alive until the process ends. Commands and tasks hold further references to the same
// cells, never copies of their values.
#include <optional>

#include "platform/async/cell.hpp"
#include "routing/http_poller.hpp"
#include "routing/osc_server.hpp"
#include "routing/rate_limiter.hpp"
#include "routing/websocket_connection.hpp"
#include "routing/ws_server.hpp"

namespace pellix {

struct AppState {
  SharedCell<std::optional<WebSocketConnection>> connection;
  SharedCell<WsServer> ws_server;
  SharedCell<OscServer> osc_server;
  SharedCell<HttpPoller> http_poller;
  // The rate-limiter configuration last set, kept across sessions: each new session starts
  // with it. Locked inside `connection`.
  SharedCell<RateLimiterConfig> rate_limiter_config;

  // The cells with their start-up values; the WebSocket server built with these options.
  static AppState make(WsServerOptions ws_server_options = {});
};

}  // namespace pellix
