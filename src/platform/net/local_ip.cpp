/*
 * Finds the machine's outward IPv4 address by asking the kernel which source address it picks for
 * a fixed destination: the steps run as socket, bind, connect, getsockname, and a failed step ends
 * the call with nullopt.
 */
#include "platform/net/local_ip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellix {

namespace {

// Nothing is ever sent to it, so an address from the documentation range (RFC 5737) selects
// the default route exactly as a real Internet host would.
#ifndef PELLIX_LOCAL_IP_LOOKUP
#define PELLIX_LOCAL_IP_LOOKUP "192.0.2.1"
#endif
constexpr const char* kLookupAddress = PELLIX_LOCAL_IP_LOOKUP;
constexpr unsigned short kLookupPort = 80;

// Owns the descriptor, so the early returns below still close it; copying is deleted because two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> discover_local_ip() {
  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;

  sockaddr_in lookup{};
  lookup.sin_family = AF_INET;
  lookup.sin_port = htons(kLookupPort);
  // inet_pton gives 0 for text that is not a dotted IPv4 address, so a host name in the macro
  // yields nullopt.
  if (::inet_pton(AF_INET, kLookupAddress, &lookup.sin_addr) != 1) return std::nullopt;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&lookup), sizeof lookup) != 0) return std::nullopt;

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace pellix
