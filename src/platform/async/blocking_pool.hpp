#pragma once
// A small pool of threads for blocking work (libcurl easy transfers), so a slow page never
// stalls the async runtime's workers. Credential-store calls have a lane of their own
// (platform/system/credential_lane.hpp), which completes through the same machinery.
// A coroutine hands a callable to the pool with run_blocking() (or, for work without a bound,
// to a thread of its own with run_on_own_thread()) and resumes on its own executor with the
// callable's result.
//
// The work outlives the runtime when the program ends while it runs: its completion is then
// dropped without touching the runtime's io_context, which is gone (see OffRuntimeCompletion).
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellix {

// The process's one pool for blocking calls; started on first use.
boost::asio::thread_pool& blocking_pool();

namespace detail {

// Whether an io_context still takes completions from other threads. It closes, under its
// lock, when the context shuts down, before the context destroys its queued handlers; a
// completion is posted under the same lock, so it lands while the context exists or not at all.
struct CompletionGate {
  std::mutex mutex;
  bool open = true;
};

// One gate per execution context, made on first use and closed by the context's shutdown.
class CompletionGateService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit CompletionGateService(boost::asio::execution_context& context) : service(context) {}
  const std::shared_ptr<CompletionGate>& gate() const { return gate_; }

 private:
  void shutdown() override {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }
  std::shared_ptr<CompletionGate> gate_ = std::make_shared<CompletionGate>();
};

// What a completion that came too late still holds.
struct Abandoned {
  virtual ~Abandoned() = default;
};

// Keeps it for the rest of the process, never destroying it: the handler (a suspended
// coroutine), its executor and its work guard would reach the io_context that is gone.
void keep_forever(std::unique_ptr<Abandoned> abandoned);

// The completion of work that runs outside the runtime, made on the awaiting coroutine's
// thread and completed once from the thread that ran the work. The work guard keeps the
// executor's context running while the work runs (a test's io_context.run() does not return
// early); it travels with the completion and is released on that executor.
template <class R, class Handler>
class OffRuntimeCompletion {
 public:
  using Executor = boost::asio::associated_executor_t<Handler>;

  explicit OffRuntimeCompletion(Handler handler)
      : held_(std::in_place, std::move(handler)), gate_(gate_of(held_->executor)) {}
  OffRuntimeCompletion(OffRuntimeCompletion&& other) noexcept
      : held_(std::move(other.held_)), gate_(std::move(other.gate_)) {
    other.held_.reset();
  }
  OffRuntimeCompletion& operator=(OffRuntimeCompletion&&) = delete;
  // Work that never ran (its queue was destroyed) drops its completion the same way.
  ~OffRuntimeCompletion() {
    if (held_) finish(std::nullopt);
  }

  void complete(R result) { finish(std::move(result)); }

 private:
  struct Held {
    explicit Held(Handler h)
        : executor(boost::asio::get_associated_executor(h)),
          guard(boost::asio::make_work_guard(executor)),
          handler(std::move(h)) {}
    Executor executor;
    boost::asio::executor_work_guard<Executor> guard;
    Handler handler;
  };
  struct Kept final : Abandoned {
    explicit Kept(Held h) : held(std::move(h)) {}
    Held held;
  };

  static std::shared_ptr<CompletionGate> gate_of(const Executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    return boost::asio::use_service<CompletionGateService>(context).gate();
  }

  // Everything that refers to the context is posted, destroyed or kept while the gate's lock
  // is held, so the context cannot go half-way through.
  void finish(std::optional<R> result) {
    std::lock_guard lock(gate_->mutex);
    Held held = std::move(*held_);
    held_.reset();
    if (!gate_->open) {
      keep_forever(std::make_unique<Kept>(std::move(held)));
      return;
    }
    if (!result) return;  // dropped with the queue, while the context still stands
    boost::asio::post(held.executor, [handler = std::move(held.handler), result = std::move(*result),
                                      guard = std::move(held.guard)]() mutable { std::move(handler)(std::move(result)); });
  }

  std::optional<Held> held_;
  std::shared_ptr<CompletionGate> gate_;
};

template <class Work>
using WorkResult = std::invoke_result_t<Work&>;

// Starts `work` through `launch` (which hands a job to some thread) and completes the
// awaiting coroutine's handler with its result.
template <class Launch>
struct OffRuntimeInitiation {
  template <class Handler, class Work>
  void operator()(Handler handler, Work work) const {
    using R = WorkResult<Work>;
    OffRuntimeCompletion<R, Handler> completion(std::move(handler));
    Launch{}([work = std::move(work), completion = std::move(completion)]() mutable { completion.complete(work()); });
  }
};

struct LaunchOnPool {
  template <class Job>
  void operator()(Job job) const {
    boost::asio::post(blocking_pool(), std::move(job));
  }
};

struct LaunchOnOwnThread {
  template <class Job>
  void operator()(Job job) const {
    auto shared = std::make_shared<Job>(std::move(job));
    try {
      std::thread([shared] { (*shared)(); }).detach();
    } catch (const std::system_error&) {
      LaunchOnPool{}([shared] { (*shared)(); });
    }
  }
};

// Runs `work` where `Launch` puts it and resumes the awaiting coroutine with its result.
template <class Launch, class Work>
auto run_launched(Work work) -> boost::asio::awaitable<WorkResult<Work>> {
  using R = WorkResult<Work>;
  R result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      OffRuntimeInitiation<Launch>{}, boost::asio::use_awaitable, std::move(work));
  co_return result;
}

}  // namespace detail

// Runs `work` (a callable without arguments returning a movable value) on the blocking pool
// and resumes the awaiting coroutine on its executor with the result. The work itself is not
// interrupted by a cancellation of the coroutine: callers that must stop early (an HTTP
// transfer) watch a flag of their own inside `work`.
template <class Work>
auto run_blocking(Work work) -> boost::asio::awaitable<detail::WorkResult<Work>> {
  return detail::run_launched<detail::LaunchOnPool>(std::move(work));
}

// The same on a new thread of its own, for work without a bound in time (a sign-in that polls
// until the user answers), which may hold neither a runtime worker nor a thread of the shared
// pool. Without a thread to be had, the work goes to the pool.
template <class Work>
auto run_on_own_thread(Work work) -> boost::asio::awaitable<detail::WorkResult<Work>> {
  return detail::run_launched<detail::LaunchOnOwnThread>(std::move(work));
}

}  // namespace pellix
