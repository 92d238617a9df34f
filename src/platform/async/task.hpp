#pragma once
// Tasks: C++20 coroutines spawned on the async runtime, each on its own strand, with a handle
// that can abort them. Abort emits a terminal cancellation on the task's strand, so the task
// stops at its next wait: the pending operation completes with operation_aborted (as_tuple /
// redirect_error tokens see the code; plain use_awaitable throws it) and every later co_await
// throws it. A task that ends that way ends normally; any other exception that escapes a task
// is a bug and is rethrown on the runtime thread.
#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace pellix {

using Executor = boost::asio::any_io_executor;
using Strand = boost::asio::strand<Executor>;

namespace detail {
struct TaskControl {
  explicit TaskControl(Strand s) : strand(std::move(s)) {}
  Strand strand;
  // Emitted, and its slot used, only on the strand.
  boost::asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};
}  // namespace detail

// The handle of one task. Dropping or replacing a handle detaches the task (it runs on);
// abort() is the only way to stop it from outside. A handle is a plain value: distinct
// handles may be used, dropped and replaced from any thread.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}

  // Asks the task to stop at its next wait; returns at once without waiting for it. Does
  // nothing on an empty handle or a finished task; safe to call more than once.
  void abort() const;

  // True once the task's body has ended: returned, aborted, or failed.
  bool finished() const { return !control_ || control_->finished.load(std::memory_order_acquire); }

  bool empty() const { return !control_; }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

// Starts the task on the given strand; the coroutine's executor (co_await
// this_coro::executor) is that strand, so I/O objects made with it share the task's strand.
TaskHandle spawn_task(Strand strand, boost::asio::awaitable<void> task);

// Starts the task on a new strand of the executor.
TaskHandle spawn_task(const Executor& executor, boost::asio::awaitable<void> task);

}  // namespace pellix
