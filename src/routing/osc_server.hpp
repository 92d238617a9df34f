#pragma once
// The OSC UDP listener: receives datagrams on 0.0.0.0:{port} and reports every OSC message
// in them to the interface as "incoming-osc". It only reports: nothing it receives is sent
// on, broadcast or rate limited.
//
// An OscServer lives in AppState's osc_server cell: every member function runs under that
// cell's lock. The listener task holds no reference to the OscServer, only the socket it
// reads and the event sink.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "platform/async/events.hpp"
#include "platform/async/task.hpp"
#include "platform/result.hpp"

namespace pellix {

namespace detail {
struct UdpListener;
}

// A datagram longer than this is dropped whole, never decoded in part.
inline constexpr std::size_t kOscDatagramLimit = 2048;

struct OscServerStatus {
  bool running = false;
  std::uint16_t port = 9001;
  std::optional<std::string> local_ip;
};

// {"running", "port", "localIp"} in this order; localIp is null when unknown.
boost::json::object to_json(const OscServerStatus& status);

class OscServer {
 public:
  // Stopped, on port 9001, with no task.
  OscServer();
  ~OscServer();
  OscServer(const OscServer&) = delete;
  OscServer& operator=(const OscServer&) = delete;

  // Closes the socket of an earlier start and aborts its task, then binds 0.0.0.0:port and
  // listens on a task of the executor. A bind failure is written to standard error as
  // "OSC server error: {}" and returned; the listener is then stopped. `events` must outlive
  // the task (the application handle does).
  Status start(std::uint16_t port, EventEmitter& events, const Executor& executor);

  void stop();

  // Running (started, and its task still listens), the port of the last start, and the
  // local address.
  OscServerStatus status() const;

 private:
  std::shared_ptr<detail::UdpListener> listener_;
  TaskHandle task_;
  std::uint16_t port_ = 9001;
  bool running_ = false;
};

}  // namespace pellix
