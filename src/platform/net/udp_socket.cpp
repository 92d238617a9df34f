/*
 * Opens an IPv4 UDP socket and sends batches of datagrams through it, with one result for each. A
 * batch resolves its target once, port before host, and then goes to the kernel in chunks through
 * sendmmsg. The object owns its descriptor, with -1 standing for none, and moving hands that
 * ownership over. Failures come back as values holding the error text.
 */
#include "platform/net/udp_socket.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <system_error>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pellix {

namespace {

std::string os_error(int code) { return std::system_category().message(code); }

// Decimal digits only, as the port of a socket address is written; 0..65535.
bool parse_port(std::string_view text, std::uint16_t& port) {
  // Five digits keep the value at 99999 or less, so the sum cannot overflow; "65536" passes here
  // and fails the range check below. The output is written on success alone.
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// The first IPv4 address of host: a literal directly, a name through the system resolver.
Result<in_addr> resolve_ipv4(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? os_error(errno) : gai_strerror(rc);
    return fail(fmt::format("failed to look up address information: {}", text));
  }
  if (found == nullptr) return fail("could not resolve to any addresses");
  // The AF_INET hint makes this cast valid. The address is copied out before freeaddrinfo releases
  // the list it lives in.
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return address;
}

Result<sockaddr_in> resolve_target(std::string_view host, std::string_view port) {
  std::uint16_t port_number = 0;
  // Checked first, so a bad port fails without waiting on a name lookup.
  if (!parse_port(port, port_number)) return fail(fmt::format("invalid port number \"{}\"", port));
  auto address = resolve_ipv4(std::string(host));
  if (!address) return fail(address.error());
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = *address;
  target.sin_port = htons(port_number);
  return target;
}

}  // namespace

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<UdpSocket> UdpSocket::bind_any_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  // Takes ownership before bind, so a failed bind closes the descriptor on return; the error text
  // is built from errno before that close runs.
  UdpSocket socket(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(os_error(errno));
  return socket;
}

void UdpSocket::send_each_to(std::string_view host, std::string_view port,
                             std::span<const std::span<const std::uint8_t>> datagrams,
                             std::span<Status> results) const {
  auto resolved = resolve_target(host, port);
  if (!resolved) {
    for (Status& result : results) result = fail(resolved.error());
    return;
  }
  constexpr std::size_t chunk = 64;
  mmsghdr messages[chunk];
  iovec vectors[chunk];
  std::size_t next = 0;
  while (next < datagrams.size()) {
    const std::size_t count = std::min(chunk, datagrams.size() - next);
    for (std::size_t i = 0; i < count; ++i) {
      const auto bytes = datagrams[next + i];
      // iovec has no const form; sending only reads the bytes, so the cast does not lead to a
      // write.
      vectors[i] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &*resolved;
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg stops at the first refused datagram and returns how many went before it. With 70
    // datagrams and index 2 refused, the first call returns 2, the next starts at index 2 and
    // fails, which records its error, and sending resumes at index 3.
    const int sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (sent <= 0) {
      // The first datagram of the chunk failed: it carries the error, the rest go again.
      results[next++] = fail(os_error(errno));
      continue;
    }
    for (int i = 0; i < sent; ++i) results[next++] = {};
  }
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // A default-constructed or moved-from socket holds -1, so this call fails and the result is 0.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace pellix
