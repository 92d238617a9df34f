#pragma once
// The cloud layout session object.
namespace pellix {

class WebSocketConnection {};

}  // namespace pellix
