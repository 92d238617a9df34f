// The rate limiter against a real UDP receiver on 127.0.0.1, with real timers. A change of
// rateMs restarts the timer with a tick at once, which gives the tests a deterministic flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "routing/osc_output.hpp"
#include "routing/rate_limiter.hpp"
#include "routing/ws_server.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/hold_gate.hpp"
#include "support/udp_peer.hpp"
#include "support/captured_output.hpp"

namespace pellix {
namespace {

using pellix::testing::eventually;

using namespace std::chrono_literals;
using test::RecordingApp;
using test::UdpReceiver;

osc::Arg I(std::int32_t v) { return osc::Arg{v}; }
osc::Arg F(float v) { return osc::Arg{v}; }
osc::Arg S(std::string v) { return osc::Arg{std::move(v)}; }
osc::Arg B(std::size_t n) { return osc::Arg{osc::Blob(n, 7)}; }

osc::Message M(std::string address, std::vector<osc::Arg> args) { return {std::move(address), std::move(args)}; }

using Packets = std::vector<std::vector<std::uint8_t>>;

std::vector<std::uint8_t> packet_of(const osc::Message& m) { return osc::encode(m).value(); }

TEST(RateLimiterJson, ConfigAndStatsKeepTheirKeyOrder) {
  EXPECT_EQ(boost::json::serialize(write_rate_limiter_config({})),
            R"({"strategy":"none","rateMs":16,"maxQueueSize":1000,"messageTypeMap":{}})");
  RateLimiterConfig config{RateLimitStrategy::Aggregate, 0, 5, {{"/p", MessageType::Postcard}, {"/d", MessageType::Default}}};
  EXPECT_EQ(boost::json::serialize(write_rate_limiter_config(config)),
            R"({"strategy":"aggregate","rateMs":0,"maxQueueSize":5,"messageTypeMap":{"/d":"default","/p":"postcard"}})");
  EXPECT_EQ(boost::json::serialize(write_rate_limiter_stats({RateLimitStrategy::Discard, 16, 0, 5, 3, 2, 0})),
            R"({"strategy":"discard","rateMs":16,"queueSize":0,"messagesQueued":5,"messagesSent":3,"messagesDiscarded":2,"messagesAggregated":0})");
}

class RateLimiterTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNoTicks = 600000;  // one tick at start, then none during a test

  ~RateLimiterTest() override {
    limiter.reset();
    runtime.shutdown();
  }

  // `through` stands between the limiter and the real output, when given.
  void start(RateLimiterConfig config, std::function<PacketSender(PacketSender)> through = {}) {
    PacketSender output = make_send_and_broadcast(osc, ws_server);
    limiter = RateLimiter::start(boost::asio::make_strand(runtime.executor()), std::move(config), app,
                                 through ? through(std::move(output)) : std::move(output));
    ASSERT_TRUE(app->wait_count("rate-limiter-stats", 1)) << "the first tick comes at once";
  }

  void enqueue(const osc::Message& m) { ASSERT_TRUE(limiter->enqueue(m, packet_of(m))); }

  // Sends the configuration and gives the stats event it causes; a changed rate flushes at
  // once, with a second stats event of that tick.
  std::string update(RateLimiterConfig config) {
    const auto before = app->count("rate-limiter-stats");
    EXPECT_TRUE(limiter->update_config(std::move(config)));
    EXPECT_TRUE(app->wait_count("rate-limiter-stats", before + 1));
    const auto stats = app->payloads("rate-limiter-stats");
    return stats.size() > before ? stats[before] : std::string();
  }

  // The next n datagrams, then a check that no further one comes.
  std::vector<std::vector<std::uint8_t>> datagrams(std::size_t n) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto d = udp.receive(2000ms);
      if (!d) break;
      out.push_back(std::move(d->bytes));
    }
    EXPECT_EQ(out.size(), n);
    EXPECT_FALSE(udp.receive(100ms).has_value()) << "a datagram beyond the expected ones";
    return out;
  }

  std::string last_stats() const { return app->payloads("rate-limiter-stats").back(); }

  Runtime runtime{2};
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  UdpReceiver udp;
  OscSettings osc{"127.0.0.1", std::to_string(udp.port()), false};
  SharedCell<WsServer> ws_server = make_cell<WsServer>();
  std::shared_ptr<RateLimiter> limiter;
};

TEST_F(RateLimiterTest, NoneSendsEachMessageAtOnce) {
  start({RateLimitStrategy::None, kNoTicks, 1000, {}});
  const std::vector<osc::Message> sent = {M("/a", {I(1)}), M("/a", {I(2)}), M("/b", {S("x")})};
  for (const auto& m : sent) enqueue(m);
  auto got = datagrams(3);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], packet_of(sent[i])) << i;
  ASSERT_TRUE(app->wait_count("outgoing-osc", 3));
  EXPECT_EQ(app->payloads("outgoing-osc"),
            (std::vector<std::string>{"/a [Int(1)]", "/a [Int(2)]", "/b [String(\"x\")]"}));
  update({RateLimitStrategy::None, kNoTicks, 1000, {}});
  EXPECT_EQ(last_stats(),
            R"({"strategy":"none","rateMs":600000,"queueSize":0,"messagesQueued":3,"messagesSent":3,"messagesDiscarded":0,"messagesAggregated":0})");
}

// Under none an action goes out on the thread that queues it: when enqueue returns, the
// datagram is with the receiver and its event is emitted, with no hand-off to another thread.
TEST_F(RateLimiterTest, NoneSendsOnTheCallersThread) {
  start({RateLimitStrategy::None, kNoTicks, 1000, {}});
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const osc::Message m = M("/now", {I(i)});
    enqueue(m);
    ASSERT_EQ(app->count("outgoing-osc"), static_cast<std::size_t>(i) + 1);
    auto got = udp.receive(0ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, packet_of(m));
  }
}

// Messages queued together keep their places: what the caller emits before each comes before
// any of their packets leaves (and so before each message's own event), a refused datagram
// fails alone, and under discard they are taken one by one as enqueue takes them.
TEST_F(RateLimiterTest, EnqueueAllKeepsEachMessagesPlace) {
  const std::vector<osc::Message> messages = {M("/a", {I(1)}), M("/big", {B(70000)}), M("/a", {I(2)}), M("/b", {I(3)})};
  auto queue_all = [&] {
    std::vector<QueuedMessage> queued;
    for (const auto& m : messages) queued.push_back({m, packet_of(m)});
    return limiter->enqueue_all(queued, [&](std::size_t i) { app->emit("before", boost::json::value(i)); });
  };
  const std::vector<std::string> befores = {"before 0", "before 1", "before 2", "before 3"};
  // Each call of the output is in the same log, with the number of packets it sends.
  auto logged = [this](PacketSender output) -> PacketSender {
    return [this, output](std::span<const std::span<const std::uint8_t>> packets, std::span<Status> results) {
      app->emit("send", boost::json::value(packets.size()));
      output(packets, results);
    };
  };

  start({RateLimitStrategy::None, kNoTicks, 1000, {}}, logged);
  pellix::testing::capture_stderr();
  ASSERT_TRUE(queue_all());
  const std::string err = pellix::testing::captured_stderr();
  EXPECT_EQ(err, "Rate limiter send error: Failed to send UDP: Message too long\n");
  EXPECT_EQ(app->timeline({"before", "send", "outgoing-osc"}),
            (std::vector<std::string>{"before 0", "before 1", "before 2", "before 3", "send 4",
                                      "outgoing-osc /a [Int(1)]", "outgoing-osc /a [Int(2)]",
                                      "outgoing-osc /b [Int(3)]"}));
  EXPECT_EQ(datagrams(3), (Packets{packet_of(messages[0]), packet_of(messages[2]), packet_of(messages[3])}));
  EXPECT_NE(update({RateLimitStrategy::Discard, kNoTicks, 1000, {}}).find(R"("messagesQueued":4,"messagesSent":3)"),
            std::string::npos);

  app->clear();
  ASSERT_TRUE(queue_all());
  EXPECT_EQ(app->timeline({"before", "send", "outgoing-osc"}), befores) << "nothing goes out before the tick";
  pellix::testing::capture_stderr();
  EXPECT_NE(update({RateLimitStrategy::Discard, kNoTicks + 1, 1000, {}}).find(R"("queueSize":3,"messagesQueued":8)"),
            std::string::npos);
  Packets latest = datagrams(2);
  Packets expected = {packet_of(messages[2]), packet_of(messages[3])};
  std::sort(latest.begin(), latest.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(latest, expected) << "the latest /a, and /b";
  EXPECT_EQ(pellix::testing::captured_stderr(), "Rate limiter send error: Failed to send UDP: Message too long\n");

  limiter->stop();
  app->clear();
  auto stopped = queue_all();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "Failed to queue message: channel closed");
  EXPECT_TRUE(app->timeline({"before"}).empty());
}

TEST_F(RateLimiterTest, DiscardKeepsTheLatestPerAddress) {
  start({RateLimitStrategy::Discard, kNoTicks, 1000, {}});
  for (int i = 1; i <= 4; ++i) enqueue(M("/a", {I(i)}));
  enqueue(M("/b", {I(9)}));
  EXPECT_TRUE(datagrams(0).empty()) << "nothing leaves before the tick";

  EXPECT_EQ(update({RateLimitStrategy::Discard, kNoTicks + 1, 1000, {}}),  // flushes at once
            R"({"strategy":"discard","rateMs":600001,"queueSize":2,"messagesQueued":5,"messagesSent":0,"messagesDiscarded":3,"messagesAggregated":0})");
  auto got = datagrams(2);
  EXPECT_EQ(std::set(got.begin(), got.end()), (std::set{packet_of(M("/a", {I(4)})), packet_of(M("/b", {I(9)}))}));
  ASSERT_TRUE(eventually([&] { return last_stats().find("\"messagesSent\":2") != std::string::npos; }));
  EXPECT_EQ(last_stats(),
            R"({"strategy":"discard","rateMs":600001,"queueSize":0,"messagesQueued":5,"messagesSent":2,"messagesDiscarded":3,"messagesAggregated":0})");
  auto texts = app->payloads("outgoing-osc");
  EXPECT_EQ(std::set(texts.begin(), texts.end()), (std::set<std::string>{"/a [Int(4)]", "/b [Int(9)]"}));
}

TEST_F(RateLimiterTest, AggregateMergesPerAddressWithTheTypeOfTheTick) {
  start({RateLimitStrategy::Aggregate, kNoTicks, 1000, {}});
  enqueue(M("/a", {I(1)}));
  enqueue(M("/a", {I(2), S("a")}));
  enqueue(M("/a", {F(6.0f)}));
  enqueue(M("/p", {S("alice"), I(2)}));
  enqueue(M("/p", {S("bob"), B(3)}));
  enqueue(M("/p", {S("alice"), I(3)}));
  enqueue(M("/p", {I(7)}));
  enqueue(M("/s", {I(5)}));
  // The mapping arrives after the messages: the rule is looked up at the tick.
  EXPECT_NE(update({RateLimitStrategy::Aggregate, kNoTicks + 1, 1000, {{"/p", MessageType::Postcard}}})
                .find(R"("queueSize":8,"messagesQueued":8,"messagesSent":0)"),
            std::string::npos);

  auto got = datagrams(3);
  EXPECT_EQ(std::set(got.begin(), got.end()),
            (std::set{packet_of(M("/a", {F(3.0f), S("a")})), packet_of(M("/p", {S("alice"), I(5), S("bob"), I(3)})),
                      packet_of(M("/s", {I(5)}))}));
  ASSERT_TRUE(eventually([&] { return last_stats().find("\"messagesSent\":3") != std::string::npos; }));
  EXPECT_EQ(last_stats(),
            R"({"strategy":"aggregate","rateMs":600001,"queueSize":0,"messagesQueued":8,"messagesSent":3,"messagesDiscarded":0,"messagesAggregated":5})");
}

TEST_F(RateLimiterTest, MaxQueueSizeBoundsWhatWaits) {
  struct Case {
    const char* name;
    RateLimitStrategy strategy;
    std::uint64_t max;
    std::vector<osc::Message> in;
    std::set<std::vector<std::uint8_t>> out;
    const char* counters;
  };
  const std::vector<Case> cases = {
      {"discard bounds the addresses", RateLimitStrategy::Discard, 2,
       {M("/a", {I(1)}), M("/b", {I(1)}), M("/c", {I(1)}), M("/a", {I(2)})},
       {packet_of(M("/a", {I(2)})), packet_of(M("/b", {I(1)}))},
       R"("messagesQueued":4,"messagesSent":2,"messagesDiscarded":2,"messagesAggregated":0)"},
      {"aggregate bounds the messages", RateLimitStrategy::Aggregate, 3,
       {M("/a", {I(1)}), M("/a", {I(3)}), M("/b", {I(1)}), M("/a", {I(100)})},
       {packet_of(M("/a", {F(2.0f)})), packet_of(M("/b", {I(1)}))},
       R"("messagesQueued":4,"messagesSent":2,"messagesDiscarded":1,"messagesAggregated":1)"},
      {"discard without a bound", RateLimitStrategy::Discard, 0,
       {M("/a", {I(1)}), M("/b", {I(1)}), M("/c", {I(1)}), M("/a", {I(2)})},
       {packet_of(M("/a", {I(2)})), packet_of(M("/b", {I(1)})), packet_of(M("/c", {I(1)}))},
       R"("messagesQueued":4,"messagesSent":3,"messagesDiscarded":1,"messagesAggregated":0)"},
      {"aggregate without a bound", RateLimitStrategy::Aggregate, 0,
       {M("/a", {I(1)}), M("/a", {I(3)}), M("/b", {I(1)}), M("/a", {I(5)})},
       {packet_of(M("/a", {F(3.0f)})), packet_of(M("/b", {I(1)}))},
       R"("messagesQueued":4,"messagesSent":2,"messagesDiscarded":0,"messagesAggregated":2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->clear();
    start({c.strategy, kNoTicks, c.max, {}});
    for (const auto& m : c.in) enqueue(m);
    update({c.strategy, kNoTicks + 1, c.max, {}});
    auto got = datagrams(c.out.size());
    EXPECT_EQ(std::set(got.begin(), got.end()), c.out);
    ASSERT_TRUE(eventually([&] { return last_stats().find(c.counters) != std::string::npos; }))
        << last_stats();
    limiter.reset();
  }
}

TEST_F(RateLimiterTest, SwitchingStrategyKeepsTheOtherQueueForLater) {
  start({RateLimitStrategy::Discard, kNoTicks, 1000, {}});
  enqueue(M("/d", {I(1)}));
  EXPECT_NE(update({RateLimitStrategy::Aggregate, kNoTicks, 1000, {}})  // same rate: no tick
                .find(R"("strategy":"aggregate","rateMs":600000,"queueSize":0)"), std::string::npos);
  enqueue(M("/g", {I(2)}));
  update({RateLimitStrategy::Aggregate, kNoTicks + 1, 1000, {}});
  EXPECT_EQ(datagrams(1), (Packets{packet_of(M("/g", {I(2)}))})) << "the discard entry waits";

  EXPECT_NE(update({RateLimitStrategy::Discard, kNoTicks, 1000, {}})
                .find(R"("strategy":"discard","rateMs":600000,"queueSize":1)"),
            std::string::npos);
  EXPECT_EQ(datagrams(1), (Packets{packet_of(M("/d", {I(1)}))}));

  // Entries pending when the limiter goes are dropped unsent.
  update({RateLimitStrategy::Aggregate, kNoTicks, 1000, {}});
  enqueue(M("/late", {I(3)}));
  update({RateLimitStrategy::Discard, kNoTicks, 1000, {}});
  enqueue(M("/late", {I(4)}));
  limiter.reset();
  EXPECT_TRUE(datagrams(0).empty());
}

TEST_F(RateLimiterTest, NothingIsSentOrEmittedAfterTheLimiterStops) {
  start({RateLimitStrategy::None, 1, 1000, {}});
  for (int i = 0; i < 200; ++i) enqueue(M("/n", {I(i)}));
  limiter->stop();
  const auto events_at_stop = app->events().size();
  EXPECT_EQ(limiter->enqueue(M("/n", {}), {}).error(), "Failed to queue message: channel closed");
  EXPECT_EQ(limiter->update_config({}).error(), "Failed to update config: channel closed");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(app->events().size(), events_at_stop);
  std::size_t received = 0;
  while (udp.receive(50ms)) ++received;
  EXPECT_EQ(received, app->count("outgoing-osc")) << "every datagram was reported, none came after";
}

// Events on their way to the recorder; the stats report numbered `held` waits at the gate.
struct HeldReport : EventEmitter {
  HeldReport(std::shared_ptr<RecordingApp> to, std::size_t held) : app(std::move(to)), held_report(held) {}
  void emit(std::string_view event, boost::json::value payload) override {
    if (event == "rate-limiter-stats" && ++reports == held_report) gate.pass();
    app->emit(event, std::move(payload));
  }
  std::shared_ptr<RecordingApp> app;
  std::size_t held_report;
  std::atomic<std::size_t> reports{0};
  test::HoldGate gate{3000ms};
};

// A stats report under way when the limiter stops is out before stop() returns, so that a
// stopped limiter's counters never arrive after its successor's.
TEST_F(RateLimiterTest, AReportUnderWayIsOutBeforeStopReturns) {
  auto held = std::make_shared<HeldReport>(app, 2);
  limiter = RateLimiter::start(boost::asio::make_strand(runtime.executor()), {RateLimitStrategy::None, kNoTicks, 1000, {}},
                               held, make_send_and_broadcast(osc, ws_server));
  ASSERT_TRUE(app->wait_count("rate-limiter-stats", 1));
  EXPECT_TRUE(limiter->update_config({RateLimitStrategy::None, kNoTicks, 1000, {}}));  // its report is held
  ASSERT_TRUE(held->gate.wait_arrived(2000ms));
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopping([&] {
    limiter->stop();
    stopped_at = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(100ms);
  held->gate.open();
  stopping.join();
  ASSERT_EQ(app->count("rate-limiter-stats"), 2u);
  EXPECT_LE(app->events().back().at, stopped_at) << "the report came after stop() returned";
}

// A listener of the stats that, at the first report after it is armed, stops the limiter or
// drops its last handle from inside that report, on the limiter's own thread.
struct StoppingListener : EventEmitter {
  explicit StoppingListener(std::shared_ptr<RecordingApp> to) : app(std::move(to)) {}
  void emit(std::string_view event, boost::json::value payload) override {
    app->emit(event, std::move(payload));
    if (event != "rate-limiter-stats") return;
    std::shared_ptr<RateLimiter> handle;
    {
      std::lock_guard lock(mutex);
      handle = std::move(armed);
    }
    if (!handle) return;
    if (drop_handle) {
      handle.reset();
    } else {
      handle->stop();
    }
    reports_at_stop = app->count("rate-limiter-stats");
    returned.set_value();
  }
  void arm(std::shared_ptr<RateLimiter> limiter, bool drop) {
    std::lock_guard lock(mutex);
    drop_handle = drop;
    armed = std::move(limiter);
  }
  std::shared_ptr<RecordingApp> app;
  std::mutex mutex;
  std::shared_ptr<RateLimiter> armed;
  bool drop_handle = false;
  std::size_t reports_at_stop = 0;
  std::promise<void> returned;
};

// Runs in a process of its own: a stop that never returns holds the limiter's thread for good.
// Gives the number of faults, each written to standard error.
int stop_from_inside_a_report(bool drop_handle) {
  int faults = 0;
  auto fault = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    ++faults;
  };
  Runtime runtime{2};
  auto app = std::make_shared<RecordingApp>();
  auto listener = std::make_shared<StoppingListener>(app);
  UdpReceiver udp;
  OscSettings osc{"127.0.0.1", std::to_string(udp.port()), false};
  SharedCell<WsServer> ws_server = make_cell<WsServer>();
  auto limiter = RateLimiter::start(boost::asio::make_strand(runtime.executor()), {RateLimitStrategy::None, 20, 1000, {}},
                                    listener, make_send_and_broadcast(osc, ws_server));
  if (!app->wait_count("rate-limiter-stats", 1)) fault("no first report");
  auto returned = listener->returned.get_future();
  std::shared_ptr<RateLimiter> kept = drop_handle ? nullptr : limiter;
  listener->arm(std::move(limiter), drop_handle);  // the next tick's report stops it
  if (returned.wait_for(2000ms) != std::future_status::ready) {
    // The runtime's thread is held for good: its shutdown would wait forever.
    std::fprintf(stderr, "the stop inside the report never returned\n");
    std::_Exit(1);
  }
  std::this_thread::sleep_for(200ms);  // ten ticks' time
  if (app->count("rate-limiter-stats") != listener->reports_at_stop) fault("a report came after the stop");
  if (kept && kept->enqueue(M("/a", {I(1)}), packet_of(M("/a", {I(1)}))).error() != "Failed to queue message: channel closed")
    fault("the stopped limiter still takes messages");
  if (udp.receive(100ms)) fault("a datagram after the stop");
  return faults;
}

// A listener may end the limiter from inside its stats report: the stop returns, and nothing
// is reported after it.
TEST(RateLimiterStoppedInItsReport, StopReturnsAndNothingIsReportedAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool drop_handle;
  } cases[] = {{"stop()", false}, {"the last handle dropped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          const int faults = stop_from_inside_a_report(c.drop_handle);
          std::fprintf(stderr, "%d faults\n", faults);
          std::fflush(stderr);
          std::_Exit(faults == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "0 faults");
  }
}

// An output whose every send first waits at the gate, 3 s at most: a send to a host name
// whose lookup hangs.
struct HeldOutput {
  test::HoldGate gate{3000ms};
  PacketSender operator()(PacketSender output) {
    return [this, output](std::span<const std::span<const std::uint8_t>> packets, std::span<Status> results) {
      gate.pass();
      output(packets, results);
    };
  }
};

// The stop comes while a send hangs: it returns at once, the send completes unreported, and
// nothing that was pending goes out after it.
TEST_F(RateLimiterTest, StoppingNeverWaitsForASend) {
  const osc::Message a = M("/a", {I(1)});
  const osc::Message b = M("/b", {I(2)});
  struct Case {
    const char* name;
    RateLimitStrategy strategy;
    std::function<void()> send;  // starts a send, which hangs
  };
  const std::vector<Case> cases = {
      {"none: a queued message", RateLimitStrategy::None, [&] { EXPECT_TRUE(limiter->enqueue(a, packet_of(a))); }},
      {"discard: the first send of a tick", RateLimitStrategy::Discard, [&] {
         enqueue(a);
         enqueue(b);
         EXPECT_TRUE(limiter->update_config({RateLimitStrategy::Discard, kNoTicks + 1, 1000, {}}));  // ticks at once
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->clear();
    HeldOutput held;
    start({c.strategy, kNoTicks, 1000, {}}, std::ref(held));
    std::thread sending(c.send);
    ASSERT_TRUE(held.gate.wait_arrived(2000ms));
    const auto reported = app->events().size();
    const auto stopping = std::chrono::steady_clock::now();
    limiter->stop();
    const auto took = std::chrono::steady_clock::now() - stopping;
    held.gate.open();
    sending.join();
    EXPECT_LT(took, 500ms);
    const Packets got = datagrams(1);  // the send under way completes; the other entry stays unsent
    if (!got.empty()) {
      EXPECT_TRUE(got[0] == packet_of(a) || got[0] == packet_of(b));
    }
    EXPECT_EQ(app->events().size(), reported) << "nothing is counted or reported after the stop";
    EXPECT_EQ(limiter->enqueue(a, packet_of(a)).error(), "Failed to queue message: channel closed");
    limiter.reset();
  }
}

// A batch that waits for the limiter while the stop comes is refused whole, never taken in
// silence: its result says what became of it.
TEST_F(RateLimiterTest, ABatchTheStopOvertakesIsRefused) {
  HeldOutput held;
  start({RateLimitStrategy::None, kNoTicks, 1000, {}}, std::ref(held));
  const osc::Message first = M("/first", {I(1)});
  std::thread sending([&] { EXPECT_TRUE(limiter->enqueue(first, packet_of(first))); });
  ASSERT_TRUE(held.gate.wait_arrived(2000ms));
  std::optional<Status> behind;
  std::thread queueing([&] {
    std::vector<QueuedMessage> batch = {{M("/behind", {I(2)}), packet_of(M("/behind", {I(2)}))}};
    behind = limiter->enqueue_all(batch, [&](std::size_t i) { app->emit("before", boost::json::value(i)); });
  });
  std::this_thread::sleep_for(100ms);  // the batch now waits for the send under way
  limiter->stop();
  held.gate.open();
  sending.join();
  queueing.join();
  ASSERT_TRUE(behind.has_value());
  ASSERT_FALSE(behind->has_value()) << "taken, yet never sent nor announced";
  EXPECT_EQ(behind->error(), "Failed to queue message: channel closed");
  EXPECT_TRUE(app->timeline({"before"}).empty());
  EXPECT_EQ(datagrams(1), (Packets{packet_of(first)}));
}

// A tick never comes before its time and, ticks being caught up, every tick that fell due
// comes: each rate is checked by the time its n-th report takes, never by a count within a
// fixed window, so a busy machine only makes the test wait longer.
TEST_F(RateLimiterTest, TicksFollowTheRateAndSaturate) {
  struct Case {
    const char* name;
    std::uint64_t rate_ms;
    std::chrono::milliseconds period;
    std::size_t reports;
  };
  const std::vector<Case> cases = {
      {"40 ms", 40, 40ms, 8},
      {"0 ticks every millisecond", 0, 1ms, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->clear();
    const auto started = std::chrono::steady_clock::now();
    start({RateLimitStrategy::Discard, c.rate_ms, 1000, {}});
    ASSERT_TRUE(eventually([&] { return app->count("rate-limiter-stats") >= c.reports; }, 10s));
    const auto took = std::chrono::steady_clock::now() - started;
    // The first tick comes at once; one more report may be the configuration's own.
    EXPECT_GE(took, (c.reports - 2) * c.period);
    EXPECT_NE(last_stats().find(fmt::format("\"rateMs\":{},", c.rate_ms)), std::string::npos) << last_stats();
    limiter.reset();
  }
  // A huge rate saturates: the tick at the start, then none.
  app->clear();
  start({RateLimitStrategy::Discard, UINT64_MAX, 1000, {}});
  ASSERT_TRUE(eventually([&] { return app->count("rate-limiter-stats") >= 1; }));
  const auto before = app->count("rate-limiter-stats");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app->count("rate-limiter-stats"), before);
  EXPECT_NE(last_stats().find(fmt::format("\"rateMs\":{},", UINT64_MAX)), std::string::npos) << last_stats();
  limiter.reset();

  // A message queued under a running timer leaves at the next tick.
  start({RateLimitStrategy::Discard, 40, 1000, {}});
  const auto queued_at = std::chrono::steady_clock::now();
  enqueue(M("/t", {I(1)}));
  ASSERT_TRUE(udp.receive(1000ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - queued_at, 500ms);
}

TEST_F(RateLimiterTest, AFailedSendIsWrittenAndNotCounted) {
  *osc.port->lock() = "abc";
  start({RateLimitStrategy::None, kNoTicks, 1000, {}});
 pellix::testing::capture_stderr();
  enqueue(M("/a", {I(1)}));
  update({RateLimitStrategy::None, kNoTicks, 1000, {}});
  const std::string err =pellix::testing::captured_stderr();
  EXPECT_EQ(err.rfind("Rate limiter send error: Failed to send UDP: ", 0), 0u) << err;
  EXPECT_NE(last_stats().find(R"("messagesQueued":1,"messagesSent":0)"), std::string::npos);
  EXPECT_EQ(app->count("outgoing-osc"), 0u);
}

// The send error quotes the target's port as the user typed it, and comes once per action: a
// port text of any length is cut in the line, a short one is written as it is.
TEST_F(RateLimiterTest, ASendErrorLineCutsThePortItQuotes) {
  const std::string prefix = "Rate limiter send error: Failed to send UDP: invalid port number \"";
  struct Case {
    const char* name;
    std::string port;
    std::string line;
  } cases[] = {
      {"a short port text", "abc", prefix + "abc\""},
      {"a port text of 5,000 characters", std::string(5000, '9'),
       prefix + std::string(1000 - 41, '9') + "... (cut at 1000 of 5042 characters)"},
  };
  start({RateLimitStrategy::None, kNoTicks, 1000, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *osc.port->lock() = c.port;
    pellix::testing::capture_stderr();
    enqueue(M("/a", {I(1)}));
    const std::string err = pellix::testing::captured_stderr();
    EXPECT_EQ(err, c.line + "\n");
  }
}

}  // namespace
}  // namespace pellix
