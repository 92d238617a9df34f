#pragma once
// A small pool of threads for blocking work (libcurl easy transfers, libsecret's synchronous
// calls), so a slow page or a keyring prompt never stalls the async runtime's workers.
// A coroutine hands a callable to the pool with run_blocking() and resumes on its own
// executor with the callable's result.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellix {

// The process's one pool for blocking calls; started on first use.
boost::asio::thread_pool& blocking_pool();

namespace detail {

// Runs `work` on the pool and completes `handler` with its result on the handler's own
// executor. The work guard keeps that executor's context alive while the work runs; it
// travels with the completion and is released on that executor, never on the pool thread,
// which may otherwise still touch a context whose owner has already gone.
template <class R, class Work, class Handler>
void start_blocking(Work work, Handler handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  auto guard = boost::asio::make_work_guard(executor);
  boost::asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler), executor,
                                      guard = std::move(guard)]() mutable {
    R result = work();
    boost::asio::post(executor, [handler = std::move(handler), result = std::move(result),
                                 guard = std::move(guard)]() mutable { std::move(handler)(std::move(result)); });
  });
}

}  // namespace detail

// Runs `work` (a callable without arguments returning a movable value) on the blocking pool
// and resumes the awaiting coroutine on its executor with the result. The work itself is not
// interrupted by a cancellation of the coroutine: callers that must stop early (an HTTP
// transfer) watch a flag of their own inside `work`.
template <class Work>
auto run_blocking(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  using R = std::invoke_result_t<Work&>;
  auto initiation = [](auto handler, Work work) { detail::start_blocking<R>(std::move(work), std::move(handler)); };
  R result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      initiation, boost::asio::use_awaitable, std::move(work));
  co_return result;
}

}  // namespace pellix
