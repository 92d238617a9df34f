#include "platform/async/task.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace pellix {

namespace asio = boost::asio;

namespace {

// An abort surfaces inside the task as operation_aborted, thrown by the first co_await after
// the cancellation; that is the task's normal way to end. Anything else is a bug.
void rethrow_unless_aborted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

}  // namespace

void TaskHandle::abort() const {
  if (!control_) return;
  // The signal and the slots it feeds belong to the strand: emitting from another thread
  // would race with the task installing its next cancellation handler.
  asio::post(control_->strand, [control = control_] {
    if (!control->finished.load(std::memory_order_acquire)) control->signal.emit(asio::cancellation_type::terminal);
  });
}

TaskHandle spawn_task(Strand strand, asio::awaitable<void> task) {
  auto control = std::make_shared<detail::TaskControl>(strand);
  // The completion handler keeps the control block, and with it the signal, alive for as
  // long as the coroutine may use the slot; it runs on the strand.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr error) {
                   control->finished.store(true, std::memory_order_release);
                   if (error) rethrow_unless_aborted(error);
                 }));
  return TaskHandle(std::move(control));
}

TaskHandle spawn_task(const Executor& executor, asio::awaitable<void> task) {
  return spawn_task(asio::make_strand(executor), std::move(task));
}

}  // namespace pellix
