#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pellix::ChannelReceiver;
using pellix::ChannelSender;
using pellix::testing::eventually;

// Receives until the channel reports closed, then hands over everything it got.
asio::awaitable<void> drain(ChannelReceiver<int>& rx, std::promise<std::vector<int>>& done) {
  std::vector<int> got;
  while (auto value = co_await rx.recv()) got.push_back(*value);
  done.set_value(std::move(got));
}

// Several producers on their own threads, one consumer task: nothing lost, each producer's
// order kept, and the end of the stream comes only once the last sender is released.
TEST(Channel, ManyProducersOneConsumerKeepsOrderAndEndsWhenSendersGo) {
  pellix::Runtime runtime(2);
  auto [tx, rx] = pellix::make_channel<int>();
  std::promise<std::vector<int>> done;
  auto received = done.get_future();
  auto task = pellix::spawn_task(runtime.executor(), drain(rx, done));

  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(p * kEach + i));
    });
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(received.wait_for(100ms), std::future_status::timeout) << "ended while a sender was alive";
  tx = ChannelSender<int>();  // the last sender goes

  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  const std::vector<int> got = received.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  std::vector<int> last(kProducers, -1);
  for (int v : got) {
    const int p = v / kEach;
    EXPECT_GT(v, last[p]) << "producer " << p << " out of order";
    last[p] = v;
  }
}

TEST(Channel, ClosingRules) {
  struct Case {
    const char* name;
    void (*close)(ChannelSender<int>& tx, std::unique_ptr<ChannelReceiver<int>>& rx);
    bool queued_survive;  // the values sent before the close are still received
  };
  const Case cases[] = {
      {"receiver closes", [](auto&, auto& rx) { rx->close(); }, true},
      {"a sender closes while another copy lives", [](auto& tx, auto&) { ChannelSender<int>(tx).close(); }, true},
      {"receiver released", [](auto&, auto& rx) { rx.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, receiver] = pellix::make_channel<int>();
    auto rx = std::make_unique<ChannelReceiver<int>>(std::move(receiver));
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    c.close(tx, rx);
    auto refused = tx.send(3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "channel closed");
    EXPECT_TRUE(tx.is_closed());
    if (!c.queued_survive) continue;
    EXPECT_EQ(rx->poll(), std::optional<std::optional<int>>(1));
    EXPECT_EQ(rx->poll(), std::optional<std::optional<int>>(2));
    EXPECT_EQ(rx->poll(), std::optional<std::optional<int>>(std::in_place, std::nullopt)) << "closed and drained gives none";
  }
}

asio::awaitable<void> take_one(ChannelReceiver<std::string>& rx, std::promise<std::optional<std::string>>& out) {
  out.set_value(co_await rx.recv());
}

// A wait cut short by abort takes nothing from the channel: the value sent afterwards goes to
// the next receive, and a receive parked when the last sender goes wakes with none.
TEST(Channel, AbortedReceiveLosesNothingAndClosingWakesAWaiter) {
  pellix::Runtime runtime(2);
  auto [tx, rx] = pellix::make_channel<std::string>();

  std::promise<std::optional<std::string>> never;
  auto aborted = pellix::spawn_task(runtime.executor(), take_one(rx, never));
  std::this_thread::sleep_for(50ms);  // let it park
  aborted.abort();
  ASSERT_TRUE(eventually([&] { return aborted.finished(); }, 2s));

  ASSERT_TRUE(tx.send("kept"));
  std::promise<std::optional<std::string>> first;
  auto got = first.get_future();
  pellix::spawn_task(runtime.executor(), take_one(rx, first));
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), std::optional<std::string>("kept"));

  std::promise<std::optional<std::string>> second;
  auto end = second.get_future();
  pellix::spawn_task(runtime.executor(), take_one(rx, second));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(end.wait_for(0ms), std::future_status::timeout);
  tx = ChannelSender<std::string>();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(end.get(), std::nullopt);
}

}  // namespace
