#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pellix::testing::eventually;

// Waits on a long timer; records how the wait ended and whether the body went on after it.
struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> woke_with_abort{false};
  std::atomic<bool> went_on{false};
};

asio::awaitable<void> sleeper(Probe& probe, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  probe.started = true;
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  probe.woke_with_abort = ec == asio::error::operation_aborted;
  // A second wait after an abort throws operation_aborted: the body never gets past it.
  timer.expires_after(1ms);
  co_await timer.async_wait(asio::use_awaitable);
  probe.went_on = true;
}

TEST(Task, AbortStopsTheTaskAtItsNextWait) {
  struct Case {
    const char* name;
    bool wait_until_started;  // abort while parked on the timer, or before the body first ran
  };
  for (const Case& c : {Case{"while waiting", true}, Case{"before the first step", false}}) {
    SCOPED_TRACE(c.name);
    pellix::Runtime runtime(2);
    Probe probe;
    auto handle = pellix::spawn_task(runtime.executor(), sleeper(probe, 30s));
    if (c.wait_until_started) {
      ASSERT_TRUE(eventually([&] { return probe.started.load(); }));
    }
    const auto start = std::chrono::steady_clock::now();
    handle.abort();
    ASSERT_TRUE(eventually([&] { return handle.finished(); }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(probe.went_on);
    if (c.wait_until_started) {
      EXPECT_TRUE(probe.woke_with_abort);
    }
    handle.abort();  // a second abort of a finished task does nothing
  }
}

TEST(Task, DroppedHandleDetachesAndFinishedReportsTheEnd) {
  pellix::Runtime runtime(2);
  Probe dropped;
  pellix::spawn_task(runtime.executor(), sleeper(dropped, 20ms));  // handle released at once
  EXPECT_TRUE(eventually([&] { return dropped.went_on.load(); }));

  Probe kept;
  auto handle = pellix::spawn_task(runtime.executor(), sleeper(kept, 50ms));
  EXPECT_FALSE(handle.finished());
  EXPECT_TRUE(eventually([&] { return handle.finished(); }));
  EXPECT_TRUE(kept.went_on);
  EXPECT_TRUE(pellix::TaskHandle().finished());
  pellix::TaskHandle().abort();  // an empty handle ignores abort
}

// Many tasks, aborted and their handles replaced from several threads at once, while the
// tasks run on the pool: every task ends, none runs past its wait.
TEST(Task, AbortAndReplaceFromManyThreads) {
  pellix::Runtime runtime(4);
  constexpr int kTasks = 200;
  std::vector<Probe> probes(kTasks);
  std::vector<pellix::TaskHandle> handles(kTasks);
  for (int i = 0; i < kTasks; ++i) handles[i] = pellix::spawn_task(runtime.executor(), sleeper(probes[i], 30s));
  std::vector<pellix::TaskHandle> copies = handles;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kTasks; i += 4) {
        copies[i].abort();
        copies[i] = pellix::TaskHandle();  // replacing a handle on another thread than the task's
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(eventually([&] {
    for (const auto& h : handles)
      if (!h.finished()) return false;
    return true;
  }));
  for (const auto& probe : probes) EXPECT_FALSE(probe.went_on);
}

}  // namespace
