#pragma once
// A plain blocking IPv4 UDP socket for the OSC output. Every call blocks the calling thread
// until the system has taken the datagram; error texts are the system's.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace pellix {

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A socket bound to 0.0.0.0 on a port the system picks.
  static Result<UdpSocket> bind_any_ipv4();

  // Resolves host (an IPv4 literal, or a name looked up for IPv4 addresses only) and port
  // (decimal, 0..65535) afresh and sends each of datagrams, in order, to the first address
  // found, in as few system calls as the system allows. results[i] (as many as there are
  // datagrams) is datagram i's outcome: a lookup error fails them all, a datagram the system
  // refuses fails alone with the system's text.
  void send_each_to(std::string_view host, std::string_view port,
                    std::span<const std::span<const std::uint8_t>> datagrams, std::span<Status> results) const;

  // The bound local port, or 0 when it cannot be read.
  std::uint16_t local_port() const;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pellix
