#pragma once
// The shared piece of the channel and the broadcast channel: one pending receive, parked
// under its owner's mutex until a value arrives, the channel closes or the waiting task is
// aborted. A receive is always completed by posting it to its own executor (never inline in
// the caller that woke it, who may hold locks of its own), and outside the owner's mutex.
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace pellix::detail {

// A receive's handler with the executor it completes on.
template <class Value>
struct Completion {
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Value)>;

  Completion() = default;
  Completion(Handler h, boost::asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
  Completion(Completion&&) noexcept = default;
  // Boost 1.81's any_completion_handler has a broken move assignment: go through its move
  // constructor and swap.
  Completion& operator=(Completion&& other) noexcept {
    Completion taken(std::move(other));
    handler.swap(taken.handler);
    std::swap(executor, taken.executor);
    return *this;
  }

  Handler handler;
  boost::asio::any_io_executor executor;

  explicit operator bool() const { return static_cast<bool>(handler); }

  // Runs the handler later on its executor (the waiting coroutine's strand).
  void complete(boost::system::error_code ec, Value value) && {
    if (!handler) return;
    boost::asio::post(executor, [h = std::move(handler), ec, v = std::move(value)]() mutable {
      std::move(h)(ec, std::move(v));
    });
  }
};

template <class Value, class Handler>
Completion<Value> make_completion(Handler&& handler) {
  boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  return Completion<Value>(typename Completion<Value>::Handler(std::forward<Handler>(handler)), std::move(executor));
}

template <class Value>
class ParkedReceive {
 public:
  bool waiting() const { return static_cast<bool>(parked_); }

  // Parks the receive and returns the number of this wait; a cancellation carries it so that
  // a late one cannot hit a later wait.
  std::uint64_t park(Completion<Value> completion) {
    parked_ = std::move(completion);
    return ++wait_id_;
  }

  Completion<Value> take() { return std::exchange(parked_, Completion<Value>{}); }

  Completion<Value> take_if(std::uint64_t wait_id) { return wait_id == wait_id_ ? take() : Completion<Value>{}; }

 private:
  Completion<Value> parked_;
  std::uint64_t wait_id_ = 0;
};

template <class Owner>
struct CancelWait {
  CancelWait(std::weak_ptr<Owner> o, std::uint64_t id) : owner(std::move(o)), wait_id(id) {}
  void operator()(boost::asio::cancellation_type_t) const {
    if (auto locked = owner.lock()) locked->cancel(wait_id);
  }
  std::weak_ptr<Owner> owner;
  std::uint64_t wait_id;
};

// Installs a cancellation handler on a receive's slot (taken from its handler before the
// handler was parked). The owner's cancel member gets the wait number; it runs on the strand
// that emits the cancellation, which is the waiting task's own.
template <class Owner>
void on_cancel(boost::asio::cancellation_slot slot, std::weak_ptr<Owner> owner, std::uint64_t wait_id) {
  if (!slot.is_connected()) return;
  slot.template emplace<CancelWait<Owner>>(std::move(owner), wait_id);
}

}  // namespace pellix::detail
