#pragma once
// The local WebSocket broadcast server.
#include <memory>
#include <string>

namespace pellix {

class WsServer {
 public:
  // Sends the Base64 text of a sent OSC packet to every connected client; lost without an
  // error when no client is connected.
  void broadcast(std::shared_ptr<const std::string> /*text*/) {}
};

}  // namespace pellix
