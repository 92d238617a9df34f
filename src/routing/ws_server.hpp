#pragma once
// The local WebSocket broadcast server: plain WebSocket on 0.0.0.0:{port}; every client gets,
// as one text frame each, the Base64 text of every OSC packet the program sends after the
// client's connection was accepted. What clients send is ignored; pings are answered.
//
// A WsServer lives in AppState's ws_server cell: every member function runs under that cell's
// lock. The accept task and the client tasks hold no reference to the WsServer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "platform/async/broadcast.hpp"
#include "platform/async/task.hpp"
#include "platform/result.hpp"

namespace pellix {

namespace detail {
struct WsListener;
}

struct WsServerStatus {
  bool running = false;
  std::uint16_t port = 80;
  std::uint64_t client_count = 0;
  std::optional<std::string> local_ip;
};

// {"running", "port", "clientCount", "localIp"} in this order; localIp is null when unknown.
boost::json::object to_json(const WsServerStatus& status);

// The largest message a client may send. The server ignores what clients send, so this only
// bounds the memory one client can hold; a client that sends more is closed.
inline constexpr std::size_t kWsClientMessageLimit = 64 * 1024;

struct WsServerOptions {
  // How long an accepted connection may take to complete its WebSocket handshake: the server
  // listens on every interface, so a silent connection must not hold a file for ever.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // Connections held at once, in their handshake or connected, across restarts: one more is
  // closed as soon as it is accepted, so no host can take all of the program's files.
  std::size_t max_clients = 512;
};

// Descriptors that clients never take, kept for the program's own work: its windows and
// their web processes, the cloud session, HTTP requests, the OSC sockets, the settings store.
inline constexpr std::uint64_t kFilesKeptFromClients = 128;

// The clients that an open-file limit leaves room for: the limit less the files kept for the
// program's own work, and never more than WsServerOptions' default. No value is no limit.
std::size_t client_bound_for_file_limit(std::optional<std::uint64_t> file_limit);

class WsServer {
 public:
  // Stopped, on port 80, with a broadcast channel that has no receiver yet.
  explicit WsServer(WsServerOptions options = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Closes the listening socket of an earlier start and aborts its accept task (connected
  // clients stay), then binds 0.0.0.0:port and accepts on the executor's threads. A bind
  // failure is written to standard error and returned; the server is then stopped. An accept
  // that fails for a passing reason (out of files, an aborted connection) is tried again
  // after a short pause.
  Status start(std::uint16_t port, const Executor& executor);

  // Stops accepting; connected clients stay connected and go on receiving.
  void stop();

  // Running, port, the number of clients connected now, and the local address.
  WsServerStatus status() const;

  // Hands the text to every connected client; never waits for one. Returns the number of
  // clients it was handed to (0: lost, which is not an error).
  std::size_t broadcast(std::shared_ptr<const std::string> text);
  // False while no client could receive a broadcast, so the sender need not build its text.
  bool has_receivers() const { return sender_.receiver_count() > 0; }

 private:
  WsServerOptions options_;
  BroadcastSender sender_;
  std::shared_ptr<std::atomic<std::uint64_t>> client_count_;
  // Accepted connections whose task has not ended: what max_clients bounds.
  std::shared_ptr<std::atomic<std::size_t>> open_connections_;
  std::shared_ptr<detail::WsListener> listener_;
  TaskHandle accept_task_;
  std::uint16_t port_ = 80;
  bool running_ = false;
};

}  // namespace pellix
