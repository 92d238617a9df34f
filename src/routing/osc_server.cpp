#include "routing/osc_server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/codec/osc_codec.hpp"
#include "platform/net/closable_socket.hpp"
#include "platform/net/local_ip.hpp"
#include "platform/system/line_output.hpp"
#include "routing/osc_args.hpp"

namespace pellix {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Large enough for any IPv4 datagram, so the system never truncates one silently and the
// true size can be checked against the limit.
constexpr std::size_t kReceiveBuffer = 65536;

// The socket's queue in the system: a burst waits there while the listener catches up. The
// system caps what it grants (net.core.rmem_max) unless the program may exceed the cap.
constexpr int kSocketQueueBytes = 4 << 20;

// After each awaited datagram, the ones already queued are read in batches of this many with
// one call, a bounded number of rounds before the next await, so other tasks get their turn.
constexpr unsigned kBatch = 64;
constexpr unsigned kBatchRounds = 16;

// Every error of the listener's socket is written here, after what failed; an abort (the
// server stopped or restarted) is the expected ending and says nothing.
void report(const error_code& ec, std::string_view what) {
  if (ec == asio::error::operation_aborted) return;
  eprint_line(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

// The listening socket, shared by the OscServer and its task.
struct detail::UdpListener : ClosableSocket<udp::socket> {
  using ClosableSocket::ClosableSocket;

  template <class Token>
  auto async_receive(asio::mutable_buffer buffer, Token&& token) {
    return async_start<void(error_code, std::size_t)>(
        std::forward<Token>(token),
        [buffer](udp::socket& socket, auto handler) { socket.async_receive(buffer, std::move(handler)); },
        [](auto handler) { std::move(handler)(asio::error::operation_aborted, std::size_t{0}); });
  }

  // The datagrams queued right now, without waiting: their count (0 when none is queued or
  // the socket is closed), or the error of the read. sizes[i] is the datagram's true size,
  // also when it did not fit its slot of `slot` bytes.
  int receive_queued(std::vector<std::uint8_t>& slots, std::size_t slot, std::size_t* sizes, error_code& ec) {
    int received = 0;
    run_if_open([&](udp::socket& socket) {
      mmsghdr messages[kBatch];
      iovec vectors[kBatch];
      for (unsigned i = 0; i < kBatch; ++i) {
        vectors[i] = {slots.data() + i * slot, slot};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(socket.native_handle(), messages, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ec = error_code(errno, boost::system::system_category());
        return;
      }
      for (int i = 0; i < n; ++i) sizes[i] = messages[i].msg_len;
      received = n;
    });
    return received;
  }
};

namespace {

void report_datagram(std::span<const std::uint8_t> datagram, std::size_t size, osc::Message& message,
                     EventEmitter& events) {
  if (size > kOscDatagramLimit) {
    eprint_line(fmt::format("Dropped a datagram of {} bytes: larger than the {}-byte buffer", size, kOscDatagramLimit));
    return;
  }
  auto kind = osc::decode(datagram.first(size), message);
  if (!kind) {
    eprint_line(fmt::format("Failed to decode OSC packet: {}", kind.error()));
    return;
  }
  if (*kind == osc::PacketKind::Bundle) return;  // only messages are reported
  if (events.wants("incoming-osc"))
    events.emit_text("incoming-osc", incoming_osc_payload_text(message));
}

asio::awaitable<void> listen_for_osc(std::shared_ptr<detail::UdpListener> listener, EventEmitter& events) {
  // The buffers and one message per task, reused for every datagram.
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  std::vector<std::uint8_t> slots(std::size_t{kBatch} * kOscDatagramLimit);
  std::size_t sizes[kBatch];
  osc::Message message;
  for (;;) {
    auto [ec, size] = co_await listener->async_receive(asio::buffer(buffer), kAwait);
    if (ec) co_return report(ec, "OSC server error");
    report_datagram(buffer, size, message, events);
    for (unsigned round = 0; round < kBatchRounds; ++round) {
      error_code read_ec;
      const int n = listener->receive_queued(slots, kOscDatagramLimit, sizes, read_ec);
      if (read_ec) co_return report(read_ec, "OSC server error");
      for (int i = 0; i < n; ++i) {
        const std::span<const std::uint8_t> slot(slots.data() + std::size_t(i) * kOscDatagramLimit, kOscDatagramLimit);
        report_datagram(slot, sizes[i], message, events);
      }
      if (n < static_cast<int>(kBatch)) break;
    }
  }
}

Result<std::shared_ptr<detail::UdpListener>> bind_on(std::uint16_t port, const Executor& executor) {
  const udp::endpoint endpoint(asio::ip::address_v4::any(), port);
  auto listener = std::make_shared<detail::UdpListener>(executor);
  error_code ec;
  // No SO_REUSEADDR: on UDP it would let a second socket share a port another program holds.
  if (listener->socket().open(endpoint.protocol(), ec); !ec) listener->socket().bind(endpoint, ec);
  if (ec) return fail(fmt::format("Failed to bind 0.0.0.0:{}: {}", port, ec.message()));
  // Beyond the system's cap where the program may; else as much as the cap allows.
  const int queue = kSocketQueueBytes;
  const int fd = listener->socket().native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
  return listener;
}

}  // namespace

boost::json::object to_json(const OscServerStatus& status) {
  boost::json::object out;
  out["running"] = status.running;
  out["port"] = status.port;
  if (status.local_ip)
    out["localIp"] = *status.local_ip;
  else
    out["localIp"] = nullptr;
  return out;
}

OscServer::OscServer() = default;

OscServer::~OscServer() { stop(); }

Status OscServer::start(std::uint16_t port, EventEmitter& events, const Executor& executor) {
  // The old socket is closed before the new bind, so a restart on the same port never finds
  // it still held by a task that has not seen its abort yet.
  stop();
  port_ = port;
  auto listener = bind_on(port, executor);
  if (!listener) {
    eprint_line(fmt::format("OSC server error: {}", listener.error()));
    return fail(listener.error());
  }
  listener_ = std::move(*listener);
  // The address as asked for: with port 0 the line shows 0.0.0.0:0 whatever port was chosen.
  print_line(fmt::format("OSC server listening on 0.0.0.0:{}", port));
  task_ = spawn_task(executor, listen_for_osc(listener_, events));
  running_ = true;
  return {};
}

void OscServer::stop() {
  running_ = false;
  if (listener_) listener_->close();
  task_.abort();
  task_ = TaskHandle();
  listener_.reset();
}

// A listener whose task has ended (a receive error, written as "OSC server error: {}") no
// longer listens, whatever was last asked.
OscServerStatus OscServer::status() const {
  return OscServerStatus{running_ && !task_.finished(), port_, discover_local_ip()};
}

}  // namespace pellix
