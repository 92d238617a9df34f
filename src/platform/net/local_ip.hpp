#pragma once
// The machine's outward local IPv4 address.
#include <optional>
#include <string>

namespace pellix {

// The local address the system would send from towards the Internet, in dotted decimal form,
// learned by "connecting" a UDP socket bound to 0.0.0.0:0 to a fixed outside address on port
// 80 and reading the socket's own address. Connecting a UDP socket only picks the route: no
// datagram is sent. Any failure (no route, no socket) gives none. Blocking, but it never
// waits on the network. Nothing is cached.
std::optional<std::string> discover_local_ip();

}  // namespace pellix
