/*
 * Gives each member a newly made cell, so states from two calls share nothing; only the WebSocket
 * server's cell takes options.
 */
#include "shell/app_state.hpp"

namespace pellix {

AppState AppState::make(WsServerOptions ws_server_options) {
  AppState state;
  state.connection = make_cell<std::optional<WebSocketConnection>>();
  state.ws_server = make_cell<WsServer>(ws_server_options);
  state.osc_server = make_cell<OscServer>();
  state.http_poller = make_cell<HttpPoller>();
  state.rate_limiter_config = make_cell<RateLimiterConfig>();
  return state;
}

}  // namespace pellix
