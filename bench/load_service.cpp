// The loopback peers of bench/real_program.mjs, on one clock: a layout service that pushes
// audience actions at a steady rate to whoever connects, a UDP receiver that times each
// datagram against the frame it came from, and, in the same run, a bare bridge of the same
// job (a plain WebSocket read, Base64 decode and sendto loop) measured the same way.
//
//   load_service actions RATE COUNT [UDPPORT]
//                                     RATE 0 pushes as fast as the reader takes them. Prints
//                                     "ready WSPORT UDPPORT", serves one client, prints its
//                                     figures, then the bare bridge's, as JSON lines. The
//                                     program's datagrams are received on UDPPORT (default: a
//                                     port the system picks).
//   load_service osc RATE COUNT PORT  Sends COUNT OSC datagrams to 127.0.0.1:PORT at RATE.
//
// Each client first gets a layout state whose control map has a dozen controls,
// "/bench/00" to "/bench/11", so the program's page shows its control map as in a show.
// Action n is the OSC message "/bench/NN" (NN = n mod 12) with one int32, n itself, so each
// datagram names its frame; under strategy none the program forwards it unchanged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "platform/codec/base64.hpp"
#include "platform/codec/osc_codec.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t control_count = 12;

std::string control_address(std::uint32_t control) { return fmt::format("/bench/{:02}", control); }

std::vector<std::uint8_t> action_packet(std::uint32_t seq) {
  return pellix::osc::encode(pellix::osc::Message{control_address(seq % control_count),
                                                  {pellix::osc::Arg{static_cast<std::int32_t>(seq)}}})
      .value();
}

std::string layout_state_frame() {
  std::string map;
  for (std::uint32_t i = 0; i < control_count; ++i) {
    map += fmt::format(R"({}"{}":"{}")", i == 0 ? "" : ",", control_address(i), i % 2 == 0 ? "Slider" : "Button");
  }
  return R"({"action":"setLayoutState","data":{"audienceSize":12,"layoutId":"KLD-BENCH001","controlMap":{)" + map +
         "}}}";
}

// The sequence number of a "/bench/NN" datagram: its int32 argument, the last four bytes.
bool sequence_of(const std::uint8_t* bytes, std::size_t size, std::uint32_t& seq) {
  if (size != 20 || std::memcmp(bytes, "/bench/", 7) != 0 || std::memcmp(bytes + 9, "\0\0\0,i\0\0", 7) != 0) {
    return false;
  }
  seq = (std::uint32_t{bytes[16]} << 24) | (std::uint32_t{bytes[17]} << 16) | (std::uint32_t{bytes[18]} << 8) |
        std::uint32_t{bytes[19]};
  return true;
}

// Waits until `at` by sleeping, never spinning: a spinning peer would take a core from the
// program it measures. What falls due during an oversleep is written back to back.
void wait_until(Clock::time_point at) {
  const auto left = at - Clock::now();
  if (left > 0ns) std::this_thread::sleep_for(left);
}

// Receives "/bench/NN" datagrams on 127.0.0.1 and stamps each on arrival.
class Receiver {
 public:
  explicit Receiver(std::uint32_t count, std::uint16_t port = 0) : arrived_(count) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 32 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::perror("bind the receiver");
      std::exit(1);
    }
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Receiver() {
    finish();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Ends once every datagram came, or nothing came for a while after the sender was done.
  void sender_done() { sender_done_ = true; }
  void finish() {
    sender_done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<Clock::time_point>& arrived() const { return arrived_; }

 private:
  void run() {
    constexpr unsigned batch = 64;
    std::vector<std::uint8_t> buffers(batch * 2048);
    mmsghdr messages[batch];
    iovec vectors[batch];
    std::size_t got = 0;
    auto idle_since = Clock::now();
    while (got < arrived_.size()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) {
        if (sender_done_ && Clock::now() - idle_since > 2s) return;
        continue;
      }
      for (unsigned i = 0; i < batch; ++i) {
        vectors[i] = {buffers.data() + i * 2048, 2048};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd_, messages, batch, MSG_DONTWAIT, nullptr);
      const auto at = Clock::now();
      if (n <= 0) continue;
      idle_since = at;
      for (int i = 0; i < n; ++i) {
        std::uint32_t seq = 0;
        if (!sequence_of(buffers.data() + i * 2048, messages[i].msg_len, seq) || seq >= arrived_.size()) continue;
        if (arrived_[seq] == Clock::time_point{}) ++got;
        arrived_[seq] = at;
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Clock::time_point> arrived_;
  std::atomic<bool> sender_done_{false};
  std::thread thread_;
};

// A layout service on 127.0.0.1 that accepts one client and pushes the actions to it.
class PushService {
 public:
  PushService(std::uint32_t rate, std::uint32_t count) : rate_(rate), count_(count), sent_(count) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Serves one client until every frame is written; false when no client came or it went.
  bool serve() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return false;
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return false;
    ws.text(true);
    // Give the client a moment to settle after its handshake, as a real session would, and
    // its page a moment to show the control map before the actions come.
    std::this_thread::sleep_for(200ms);
    ws.write(net::buffer(layout_state_frame()), ec);
    if (ec) return false;
    std::this_thread::sleep_for(300ms);
    std::string frame;
    std::string data;
    const auto period = rate_ == 0 ? Clock::duration{} : std::chrono::duration_cast<Clock::duration>(1s) / rate_;
    const auto start = Clock::now();
    for (std::uint32_t seq = 0; seq < count_; ++seq) {
      if (rate_ != 0) {
        const auto due = start + period * seq;
        wait_until(due);
        lag_ = std::max(lag_, Clock::now() - due);
      }
      data.clear();
      pellix::base64_encode_to(action_packet(seq), data);
      frame = R"({"action":"audienceAction","data":")" + data + "\"}";
      sent_[seq] = Clock::now();
      ws.write(net::buffer(frame), ec);
      if (ec) return false;
    }
    // Held open until the client has had time to pass the last frame on.
    std::this_thread::sleep_for(500ms);
    ws.close(websocket::close_code::normal, ec);
    return true;
  }
  const std::vector<Clock::time_point>& sent() const { return sent_; }
  Clock::duration lag() const { return lag_; }

 private:
  std::uint32_t rate_;
  std::uint32_t count_;
  std::vector<Clock::time_point> sent_;
  Clock::duration lag_{};
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
};

// The bare bridge: read a frame, take the Base64 text between `"data":"` and the next quote,
// decode it and send it. No other checks.
void bare_bridge(std::uint16_t ws_port, std::uint16_t udp_port) {
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), ws_port});
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake(fmt::format("127.0.0.1:{}", ws_port), "/?qeToken=bench");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  beast::flat_buffer buffer;
  std::vector<std::uint8_t> packet;
  for (;;) {
    buffer.clear();
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) break;
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto at = text.find(R"("data":")");
    if (at == std::string_view::npos) continue;
    const auto begin = at + 8;
    const auto end = text.find('"', begin);
    if (end == std::string_view::npos || !pellix::base64_decode_to(text.substr(begin, end - begin), packet)) continue;
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_figures(const char* name, std::uint32_t rate, const PushService& service, const Receiver& receiver) {
  std::vector<double> latencies;
  latencies.reserve(service.sent().size());
  Clock::time_point last = service.sent().front();
  for (std::size_t i = 0; i < service.sent().size(); ++i) {
    const auto at = receiver.arrived()[i];
    if (at == Clock::time_point{}) continue;
    latencies.push_back(ms(at - service.sent()[i]));
    last = std::max(last, at);
  }
  const std::size_t lost = service.sent().size() - latencies.size();
  std::sort(latencies.begin(), latencies.end());
  auto at_rank = [&](double q) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
  };
  const double seconds = std::chrono::duration<double>(last - service.sent().front()).count();
  std::printf(
      "{\"name\":\"%s\",\"rate\":%u,\"count\":%zu,\"lost\":%zu,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,"
      "\"per_s\":%.0f,\"service_lag_ms\":%.3f}\n",
      name, rate, service.sent().size(), lost, at_rank(0.5), at_rank(0.99), latencies.empty() ? 0.0 : latencies.back(),
      seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0.0, ms(service.lag()));
  std::fflush(stdout);
}

int actions(std::uint32_t rate, std::uint32_t count, std::uint16_t udp_port) {
  {
    PushService service(rate, count);
    Receiver receiver(count, udp_port);
    std::printf("ready %u %u\n", service.port(), receiver.port());
    std::fflush(stdout);
    if (!service.serve()) {
      std::fprintf(stderr, "the program did not take the frames\n");
      return 1;
    }
    receiver.sender_done();
    receiver.finish();
    print_figures("program", rate, service, receiver);
  }
  PushService service(rate, count);
  Receiver receiver(count);
  std::thread bridge([&] { bare_bridge(service.port(), receiver.port()); });
  const bool served = service.serve();
  receiver.sender_done();
  receiver.finish();
  bridge.join();
  if (!served) return 1;
  print_figures("bare", rate, service, receiver);
  return 0;
}

int osc(std::uint32_t rate, std::uint32_t count, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto period = std::chrono::duration_cast<Clock::duration>(1s) / std::max(rate, 1u);
  const auto start = Clock::now();
  for (std::uint32_t seq = 0; seq < count; ++seq) {
    wait_until(start + period * seq);
    const auto packet = action_packet(seq);
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  std::printf("{\"sent\":%u,\"seconds\":%.3f}\n", count, std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "actions" && (argc == 4 || argc == 5))
    return actions(static_cast<std::uint32_t>(std::atoi(argv[2])), static_cast<std::uint32_t>(std::atoi(argv[3])),
                   static_cast<std::uint16_t>(argc == 5 ? std::atoi(argv[4]) : 0));
  if (mode == "osc" && argc == 5)
    return osc(static_cast<std::uint32_t>(std::atoi(argv[2])), static_cast<std::uint32_t>(std::atoi(argv[3])),
               static_cast<std::uint16_t>(std::atoi(argv[4])));
  std::fprintf(stderr, "usage: load_service actions RATE COUNT [UDPPORT] | load_service osc RATE COUNT PORT\n");
  return 2;
}
