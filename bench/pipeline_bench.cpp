// The pipeline from a loopback WebSocket frame to the UDP datagram, per rate-limiter strategy,
// beside two bare baselines measured in the same run: the same datagrams sent by a plain
// sendto loop, and the same frames read by a plain client that does nothing with them.
//
// The server pushes N audience actions as fast as the client reads them; each action's OSC
// message carries its sequence number, so the receiver can match every datagram to the frame
// it came from. Latency is from just before the frame is written to the datagram's arrival.
// Run with --benchmark_filter=... and the argument N (actions per run).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "platform/codec/base64.hpp"
#include "routing/osc_output.hpp"
#include "routing/websocket_connection.hpp"
#include "routing/ws_server.hpp"

namespace pellix {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Takes the connection's events and drops their payloads, so no application work enters the
// figures. The counter is atomic so that emit() may be called from several threads; relaxed order
// is enough because no other data depends on it.
class NullApp final : public EventEmitter {
 public:
  void emit(std::string_view, boost::json::value) override { events.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> events{0};
};

// Under aggregate, each action is a postcard [String "s{seq}", Int 1] on one of 16 addresses,
// so a merged datagram still names every action it carries. Otherwise [Int seq].
osc::Message action_message(std::uint32_t seq, RateLimitStrategy strategy) {
  // For example, 35 becomes "/bench/3" with "s35" and 1. The number sits in the text because the
  // int is the same for every action and could not tell merged ones apart.
  if (strategy == RateLimitStrategy::Aggregate)
    return {fmt::format("/bench/{}", seq % 16), {osc::Arg{fmt::format("s{}", seq)}, osc::Arg{std::int32_t{1}}}};
  // Here 35 becomes "/bench/3" with the int 35.
  if (strategy == RateLimitStrategy::Discard)
    return {fmt::format("/bench/{}", seq % 16), {osc::Arg{static_cast<std::int32_t>(seq)}}};
  return {"/bench", {osc::Arg{static_cast<std::int32_t>(seq)}}};
}

// Frames are made before any clock starts, so encoding and Base64 are not part of the latency.
// Index i holds action i, which is what lets sent_at() be looked up by sequence number. The
// doubled braces are fmt's escapes for single ones.
std::vector<std::string> action_frames(std::uint32_t n, RateLimitStrategy strategy) {
  std::vector<std::string> frames;
  frames.reserve(n);
  for (std::uint32_t seq = 0; seq < n; ++seq) {
    const auto packet = osc::encode(action_message(seq, strategy)).value();
    frames.push_back(fmt::format(R"({{"action":"audienceAction","data":"{}"}})", base64_encode(packet)));
  }
  return frames;
}

// A loopback WebSocket server that accepts one client and writes the frames back to back,
// stamping each just before its write.
class PushServer {
 public:
  // Keeps a reference to the frames, so they must outlive the server. The stamps get their full
  // size here, so the writing thread fills elements without ever moving the vector. The thread
  // starts last, once the socket listens: a client may then connect before run() reaches accept().
  explicit PushServer(const std::vector<std::string>& frames) : frames_(frames), sent_at_(frames.size()) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }
  // The flag ends only the final wait in run(), not a pending accept or write, so the join relies
  // on a client having connected and having read the frames or gone away.
  ~PushServer() {
    done_ = true;
    thread_.join();
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::vector<Clock::time_point>& sent_at() const { return sent_at_; }
  // Lets run() leave its wait and close the connection, within about 5 ms. Call it only when the
  // client has finished with the frames.
  void finish() { done_ = true; }

 private:
  void run() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      // Stamped before the write, so time spent blocked on a slow reader counts as latency.
      sent_at_[i] = Clock::now();
      ws.write(net::buffer(frames_[i]), ec);
      if (ec) return;
    }
    while (!done_) std::this_thread::sleep_for(5ms);
  }

  const std::vector<std::string>& frames_;
  std::vector<Clock::time_point> sent_at_;
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Receives datagrams into a large buffer on its own thread and stamps each one.
class Collector {
 public:
  // Binds at once, so port() is known and the kernel queues datagrams even before start() runs its
  // thread.
  Collector() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks for 32 MiB, room for a burst from senders that do not wait for the collector; the
    // kernel may grant less.
    int size = 32 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The port stays zero from the initialisation above, so the system picks a free one and
    // getsockname() reads it back.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  // The thread must have ended before the descriptor is closed, since it polls and reads that
  // descriptor.
  ~Collector() {
    stop();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // Collects until `expected` datagrams came or nothing came for `idle`.
  void start(std::size_t expected, std::chrono::milliseconds idle) {
    datagrams_.clear();
    datagrams_.reserve(expected);
    // From here to the join in stop(), the vector belongs to this thread. Call stop() before
    // another start(): assigning over a joinable thread terminates the program.
    thread_ = std::thread([this, expected, idle] {
      // Larger than any UDP payload, so a merged datagram is not cut short.
      std::vector<std::uint8_t> buffer(65536);
      // Counts datagrams, not actions. When a strategy merges or drops actions, the count is not
      // reached and the idle timeout ends the loop.
      while (datagrams_.size() < expected) {
        pollfd p{fd_, POLLIN, 0};
        // The timeout starts afresh for each datagram, the first included, so the sender must
        // begin within `idle` of start(). A poll error ends the collection as well.
        if (::poll(&p, 1, static_cast<int>(idle.count())) != 1) break;
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // Taken before the bytes are copied, so the copy does not add to this datagram's latency.
        const auto at = Clock::now();
        if (n <= 0) break;
        datagrams_.push_back({at, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)});
      }
    });
  }
  // Waits for the thread to finish by itself and does not cut it short, so it can last until the
  // idle timeout.
  void stop() {
    if (thread_.joinable()) thread_.join();
  }

  struct Datagram {
    Clock::time_point at;
    std::vector<std::uint8_t> bytes;
  };
  // Read it only after stop(), because the thread appends to it without a lock.
  const std::vector<Datagram>& datagrams() const { return datagrams_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<Datagram> datagrams_;
};

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t delivered = 0;
};

// Takes its own copy of the latencies because it sorts them. With none, it returns zeros, which
// also avoids dividing by an empty span.
Figures figures(std::vector<double> latencies_us, std::size_t actions, Clock::duration span) {
  Figures f;
  f.delivered = latencies_us.size();
  if (latencies_us.empty()) return f;
  std::sort(latencies_us.begin(), latencies_us.end());
  f.p50_us = latencies_us[latencies_us.size() / 2];
  // With 20000 latencies the median is index 10000 and this is index 19800 of the sorted list.
  f.p99_us = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
  // Counts the actions pushed, not those delivered: 20000 actions over half a second give 40000,
  // even if a strategy dropped some. Read it together with `delivered`.
  f.per_second = static_cast<double>(actions) / std::chrono::duration<double>(span).count();
  return f;
}

void report(benchmark::State& state, const Figures& f, double seconds) {
  // Supplies the time the benchmark reports, as it is registered with UseManualTime; setup and the
  // collector's idle second stay out of it.
  state.SetIterationTime(seconds);
  state.counters["actions_per_s"] = f.per_second;
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
  state.counters["delivered"] = static_cast<double>(f.delivered);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The sequence numbers a datagram carries.
void sequences_of(const std::vector<std::uint8_t>& bytes, std::vector<std::uint32_t>& out) {
  out.clear();
  osc::Message m;
  // A datagram that does not decode yields no numbers, so its actions count as undelivered.
  if (!osc::decode(bytes, m)) return;
  for (const auto& arg : m.args) {
    // An int is a sequence number only when it stands alone. From "s35" and 1, the 1 is skipped
    // here and 35 comes from the text below.
    if (auto* seq = std::get_if<std::int32_t>(&arg.value); seq && m.args.size() == 1) out.push_back(static_cast<std::uint32_t>(*seq));
    // Skips the leading letter, so at least one more character is needed. The rest must begin with
    // a number, or stoul throws.
    if (auto* name = std::get_if<std::string>(&arg.value); name && name->size() > 1)
      out.push_back(static_cast<std::uint32_t>(std::stoul(name->substr(1))));
  }
}

void pipeline(benchmark::State& state, RateLimitStrategy strategy) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto frames = action_frames(n, strategy);
  for (auto _ : state) {
    // Order matters: locals are destroyed in reverse, so the connection goes first, while the
    // settings, app, runtime and collector it works with still exist.
    Collector collector;
    Runtime runtime;
    NullApp app;
    OscSettings osc("127.0.0.1", std::to_string(collector.port()), false);
    RateLimiterConfig config{strategy, 16, n, {}};
    // The 16 addresses must match the modulus in action_message(), so that each aggregated address
    // has its type.
    if (strategy == RateLimitStrategy::Aggregate)
      for (int a = 0; a < 16; ++a) config.message_type_map[fmt::format("/bench/{}", a)] = MessageType::Postcard;
    PushServer server(frames);
    // Started before the connection so that no arrival is stamped late. The idle second therefore
    // also has to cover connecting and the first datagram.
    collector.start(n, 1000ms);
    WebSocketConnection connection(app, runtime.hot_path(), runtime.send_lane(), osc, make_cell<WsServer>(), config);
    connection.connect(server.url(), "bench");
    // Blocks until all n datagrams came or a second passed without one. Only then may the server
    // let go and the connection end; otherwise actions still under way could be lost.
    collector.stop();
    server.finish();
    connection.disconnect();

    std::vector<double> latencies;
    latencies.reserve(n);
    std::vector<std::uint32_t> seqs;
    Clock::time_point last = server.sent_at().front();
    for (const auto& d : collector.datagrams()) {
      sequences_of(d.bytes, seqs);
      for (auto seq : seqs) {
        // One datagram can carry several actions, and each gets a latency from its own frame's
        // stamp. The check keeps an unexpected number from indexing past the stamps.
        if (seq < n) latencies.push_back(micros(d.at - server.sent_at()[seq]));
      }
      last = std::max(last, d.at);
    }
    // Ends at the last arrival, not at the end of collecting, so the idle second is left out. With
    // no datagrams it is zero.
    const auto span = last - server.sent_at().front();
    report(state, figures(std::move(latencies), n, span), std::chrono::duration<double>(span).count());
    runtime.shutdown();
  }
}

// Baseline: the same datagrams (of strategy none) from a plain sendto loop.
void bare_sendto(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::vector<std::uint8_t>> packets;
  // Encoded ahead of the timed part, so the baseline holds just the send and the receive.
  for (std::uint32_t seq = 0; seq < n; ++seq) packets.push_back(osc::encode(action_message(seq, RateLimitStrategy::None)).value());
  for (auto _ : state) {
    Collector collector;
    collector.start(n, 1000ms);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(collector.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<Clock::time_point> sent_at(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Stamped just before its send, as PushServer does for frames, so both latencies start at
      // the same point.
      sent_at[i] = Clock::now();
      ::sendto(fd, packets[i].data(), packets[i].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    collector.stop();
    ::close(fd);
    std::vector<double> latencies;
    std::vector<std::uint32_t> seqs;
    Clock::time_point last = sent_at.front();
    for (const auto& d : collector.datagrams()) {
      sequences_of(d.bytes, seqs);
      for (auto seq : seqs) latencies.push_back(micros(d.at - sent_at[seq]));
      last = std::max(last, d.at);
    }
    const auto span = last - sent_at.front();
    report(state, figures(std::move(latencies), n, span), std::chrono::duration<double>(span).count());
  }
}

// Baseline: the same frames read by a plain client that does nothing with them.
void bare_read(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto frames = action_frames(n, RateLimitStrategy::None);
  for (auto _ : state) {
    PushServer server(frames);
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server.port()});
    ws.handshake(fmt::format("127.0.0.1:{}", server.port()), "/?qeToken=bench");
    beast::flat_buffer buffer;
    std::vector<double> latencies;
    latencies.reserve(n);
    Clock::time_point last;
    for (std::uint32_t i = 0; i < n; ++i) {
      buffer.clear();
      // This overload throws on a failed read, so a broken connection ends the benchmark instead
      // of giving short figures.
      ws.read(buffer);
      last = Clock::now();
      // No sequence number is needed: one WebSocket connection keeps its order, so the i-th
      // message is frame i.
      latencies.push_back(micros(last - server.sent_at()[i]));
    }
    server.finish();
    const auto span = last - server.sent_at().front();
    report(state, figures(std::move(latencies), n, span), std::chrono::duration<double>(span).count());
  }
}

// Must be at least 1, since the first stamp is read without a check.
constexpr std::int64_t kActions = 20000;

// A single iteration already pushes all the actions, so the library is kept from repeating it to
// reach its minimum time.
BENCHMARK(bare_sendto)->Arg(kActions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bare_read)->Arg(kActions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline, none, RateLimitStrategy::None)->Arg(kActions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline, discard, RateLimitStrategy::Discard)->Arg(kActions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline, aggregate, RateLimitStrategy::Aggregate)->Arg(kActions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellix

BENCHMARK_MAIN();
