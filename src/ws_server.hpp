#pragma once
// The local WebSocket broadcast server.
namespace pellix {

class WsServer {};

}  // namespace pellix
