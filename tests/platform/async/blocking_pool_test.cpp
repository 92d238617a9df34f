// Work handed off the runtime (to the blocking pool, or to a thread of its own) and the
// runtime that awaits it: the answer comes back on the task's executor, and a runtime that
// ends first is never touched by the work's late completion (the program's exit while an
// HTTP request or a sign-in is still running).
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pellix::testing::eventually;

enum class Where { Pool, OwnThread };

// What the awaiting task saw: when the work started, what came back, on which thread.
struct Seen {
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> resumed{false};
  std::string answer;
  std::thread::id work_thread;
  std::thread::id resumed_thread;
};

asio::awaitable<void> await_work(Where where, std::shared_future<void> release, Seen& seen) {
  auto work = [release, &seen] {
    seen.work_thread = std::this_thread::get_id();
    seen.started = true;
    release.wait();
    seen.returned = true;
    return std::string("done");
  };
  // Named before the await: g++ 12 mishandles temporaries with captures inside co_await.
  auto awaited = where == Where::Pool ? pellix::run_blocking(std::move(work)) : pellix::run_on_own_thread(std::move(work));
  std::string answer = co_await std::move(awaited);
  seen.answer = answer;
  seen.resumed_thread = std::this_thread::get_id();
  seen.resumed = true;
}

struct Case {
  const char* name;
  Where where;
};
constexpr Case kCases[] = {{"blocking pool", Where::Pool}, {"own thread", Where::OwnThread}};

TEST(OffRuntimeWork, TheAnswerResumesTheTaskOnTheRuntime) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pellix::Runtime runtime(1);
    std::promise<void> release;
    Seen seen;
    auto handle = pellix::spawn_task(runtime.executor(), await_work(c.where, release.get_future().share(), seen));
    ASSERT_TRUE(eventually([&] { return seen.started.load(); }));
    release.set_value();
    ASSERT_TRUE(eventually([&] { return seen.resumed.load(); }));
    EXPECT_EQ(seen.answer, "done");
    EXPECT_NE(seen.resumed_thread, seen.work_thread);
  }
}

// The work is still running when the runtime is shut down and destroyed; its completion
// comes after that and must neither resume the task nor reach the freed io_context (which
// the sanitizer build reports as a use after free).
TEST(OffRuntimeWork, ARuntimeThatEndsFirstIsNotTouchedByTheLateCompletion) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    Seen seen;
    {
      auto runtime = std::make_unique<pellix::Runtime>(1);
      auto handle = pellix::spawn_task(runtime->executor(), await_work(c.where, release.get_future().share(), seen));
      ASSERT_TRUE(eventually([&] { return seen.started.load(); }));
      runtime->shutdown();
      runtime.reset();
    }
    release.set_value();
    ASSERT_TRUE(eventually([&] { return seen.returned.load(); }));
    // The completion follows the return on the work's thread; give it time to go wrong.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(seen.resumed);
  }
}

}  // namespace
