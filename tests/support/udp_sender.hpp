#pragma once
// A real UDP sender on 127.0.0.1 for tests, and a UDP port that was free a moment ago (for
// endpoints that bind 0.0.0.0 as the program does; tests send to them on 127.0.0.1 only).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

namespace pellix::testing {

// A socket bound to 127.0.0.1 on a port the system picks; closed when it goes.
class UdpSocketOnLoopback {
 public:
  UdpSocketOnLoopback() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in local = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~UdpSocketOnLoopback() { ::close(fd_); }
  UdpSocketOnLoopback(const UdpSocketOnLoopback&) = delete;
  UdpSocketOnLoopback& operator=(const UdpSocketOnLoopback&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // One datagram to 127.0.0.1:port; true when the system took all of it.
  bool send_to(std::uint16_t port, std::span<const std::uint8_t> bytes) const {
    const sockaddr_in to = loopback(port);
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(bytes.size());
  }
  bool send_to(std::uint16_t port, std::string_view text) const {
    return send_to(port, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

inline std::uint16_t free_udp_port() { return UdpSocketOnLoopback().port(); }

}  // namespace pellix::testing
