#pragma once
// A real UDP receiver on 127.0.0.1 for tests: the loopback socket of udp_sender.hpp, on a
// port the system picks, receiving datagrams with a bounded wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/udp_sender.hpp"

namespace pellix::test {

class UdpReceiver {
 public:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint16_t from_port = 0;
  };

  // A burst of a few hundred small datagrams outruns the default receive buffer (about 256
  // of them) when the test thread is slow to be scheduled, and the kernel drops the rest: the
  // receiver asks for room for a whole burst (beyond the system's cap where it may).
  UdpReceiver() {
    constexpr int room = 8 << 20;
    if (::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }

  std::uint16_t port() const { return socket_.port(); }

  // The next datagram, or none after timeout.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Datagram d;
    d.bytes.resize(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(socket_.fd(), d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    d.from_port = ntohs(from.sin_port);
    return d;
  }

 private:
  pellix::testing::UdpSocketOnLoopback socket_;
};

}  // namespace pellix::test
