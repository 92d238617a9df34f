#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/broadcast.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pellix::BroadcastItem;
using pellix::BroadcastReceiver;
using pellix::BroadcastSender;
using pellix::testing::eventually;
using Kind = BroadcastItem::Kind;

pellix::BroadcastText text(int n) { return std::make_shared<const std::string>(std::to_string(n)); }

// Everything a receiver can take without waiting, written as "lag N", the texts and "closed".
std::vector<std::string> take_all(BroadcastReceiver& rx) {
  std::vector<std::string> got;
  while (auto item = rx.poll()) {
    if (item->kind == Kind::lagged) got.push_back("lag " + std::to_string(item->missed));
    if (item->kind == Kind::text) got.push_back(*item->text);
    if (item->kind == Kind::closed) {
      got.push_back("closed");
      break;
    }
  }
  return got;
}

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n < to; ++n) out.push_back(std::to_string(n));
  return out;
}

// A receiver that fell behind is told how many texts it lost and goes on with the oldest one
// the channel still keeps; up to the capacity nothing is lost.
TEST(Broadcast, LagReportsTheMissedTextsAndGoesOnWithTheOldestKept) {
  struct Case {
    const char* name;
    int sent;
    std::vector<std::string> expected;
  };
  auto with_lag = [](int missed, int sent) {
    std::vector<std::string> v{"lag " + std::to_string(missed)};
    auto rest = numbers(missed, sent);
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  const Case cases[] = {
      {"nothing sent", 0, {}},
      {"exactly the capacity", 100, numbers(0, 100)},
      {"one more than the capacity", 101, with_lag(1, 101)},
      {"far behind", 350, with_lag(250, 350)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BroadcastSender tx;
    BroadcastReceiver rx = tx.subscribe();
    for (int n = 0; n < c.sent; ++n) ASSERT_EQ(tx.send(text(n)), 1u);
    EXPECT_EQ(take_all(rx), c.expected);
    // Caught up: the next text comes without any further lag report.
    tx.send(text(999));
    EXPECT_EQ(take_all(rx), std::vector<std::string>{"999"});
  }
}

// Each receiver reads from its own position; a text sent with no receiver is lost, and a
// receiver gets only what was sent after it subscribed.
TEST(Broadcast, ReceiversHaveTheirOwnPositionsAndSeeOnlyLaterTexts) {
  BroadcastSender tx(4);
  EXPECT_EQ(tx.send(text(0)), 0u) << "no receiver: lost";
  BroadcastReceiver early = tx.subscribe();
  EXPECT_EQ(tx.send(text(1)), 1u);
  EXPECT_EQ(tx.send(text(2)), 1u);
  BroadcastReceiver late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(text(3)), 2u);
  EXPECT_EQ(take_all(early), (std::vector<std::string>{"1", "2", "3"}));
  for (int n = 4; n < 10; ++n) tx.send(text(n));
  EXPECT_EQ(take_all(late), (std::vector<std::string>{"lag 3", "6", "7", "8", "9"})) << "text 3 was overwritten too";
  EXPECT_EQ(take_all(early), (std::vector<std::string>{"lag 2", "6", "7", "8", "9"}));
  { BroadcastReceiver gone = std::move(late); }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

// The channel holds a text only while some receiver has yet to take it.
TEST(Broadcast, TextsAreReleasedOnceEveryReceiverHasThemOrLeft) {
  BroadcastSender tx;
  BroadcastReceiver a = tx.subscribe();
  auto b = std::make_unique<BroadcastReceiver>(tx.subscribe());
  auto payload = text(7);
  std::weak_ptr<const std::string> watch = payload;
  tx.send(std::move(payload));
  EXPECT_EQ(take_all(a), std::vector<std::string>{"7"});
  EXPECT_FALSE(watch.expired()) << "b has not taken it yet";
  b.reset();
  EXPECT_TRUE(watch.expired());

  std::weak_ptr<const std::string> unheard = [&] {
    auto t = text(8);
    tx.send(t);
    return std::weak_ptr<const std::string>(t);
  }();
  { BroadcastReceiver moved = std::move(a); }
  EXPECT_TRUE(unheard.expired());
}

TEST(Broadcast, ClosingDeliversWhatIsKeptThenClosed) {
  auto tx = std::make_unique<BroadcastSender>();
  BroadcastReceiver rx = tx->subscribe();
  tx->send(text(1));
  auto copy = std::make_unique<BroadcastSender>(*tx);
  tx.reset();
  copy->send(text(2));
  EXPECT_EQ(take_all(rx), (std::vector<std::string>{"1", "2"})) << "still open while a copy lives";
  copy->send(text(3));
  copy.reset();
  EXPECT_EQ(take_all(rx), (std::vector<std::string>{"3", "closed"}));
}

struct Tally {
  std::atomic<std::uint64_t> texts{0};
  std::atomic<std::uint64_t> missed{0};
  std::atomic<bool> ordered{true};
  std::atomic<bool> closed{false};
};

asio::awaitable<void> count_until_closed(BroadcastReceiver rx, Tally& tally, std::chrono::microseconds pause) {
  long last = -1;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    BroadcastItem item = co_await rx.recv();
    if (item.kind == Kind::closed) break;
    if (item.kind == Kind::lagged) {
      tally.missed += item.missed;
      continue;
    }
    const long n = std::stol(*item.text);
    if (n <= last) tally.ordered = false;
    last = n;
    ++tally.texts;
    if (pause.count() > 0) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  tally.closed = true;
}

// Receivers waiting in tasks, one fast and one slow, fed from another thread: each gets the
// texts in order, and what it got plus what it was told it missed is exactly what was sent.
TEST(Broadcast, ConcurrentReceiversAccountForEveryText) {
  pellix::Runtime runtime(3);
  auto tx = std::make_unique<BroadcastSender>();
  Tally fast, slow;
  pellix::spawn_task(runtime.executor(), count_until_closed(tx->subscribe(), fast, 0us));
  pellix::spawn_task(runtime.executor(), count_until_closed(tx->subscribe(), slow, 200us));
  constexpr int kSent = 20000;
  std::thread sender([&] {
    for (int n = 0; n < kSent; ++n) {
      tx->send(text(n));
      if (n % 1000 == 0) std::this_thread::sleep_for(1ms);
    }
    tx.reset();
  });
  sender.join();
  ASSERT_TRUE(eventually([&] { return fast.closed && slow.closed; }, 10s));
  for (Tally* t : {&fast, &slow}) {
    EXPECT_TRUE(t->ordered);
    EXPECT_EQ(t->texts + t->missed, static_cast<std::uint64_t>(kSent));
  }
  EXPECT_GT(slow.missed, 0u) << "the slow receiver should have fallen behind";
}

asio::awaitable<void> await_one(BroadcastReceiver& rx, std::promise<BroadcastItem>& out) {
  out.set_value(co_await rx.recv());
}

// A parked receive wakes on the next send; an aborted one ends its task and takes nothing.
TEST(Broadcast, ParkedReceiveWakesOnSendAndAbortTakesNothing) {
  pellix::Runtime runtime(2);
  BroadcastSender tx;
  BroadcastReceiver rx = tx.subscribe();

  std::promise<BroadcastItem> never;
  auto aborted = pellix::spawn_task(runtime.executor(), await_one(rx, never));
  std::this_thread::sleep_for(50ms);
  aborted.abort();
  ASSERT_TRUE(eventually([&] { return aborted.finished(); }, 2s));

  std::promise<BroadcastItem> woken;
  auto result = woken.get_future();
  pellix::spawn_task(runtime.executor(), await_one(rx, woken));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(tx.send(text(5)), 1u);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  BroadcastItem item = result.get();
  ASSERT_EQ(item.kind, Kind::text);
  EXPECT_EQ(*item.text, "5");
}

}  // namespace
