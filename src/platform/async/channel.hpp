#pragma once
// An unbounded channel: many senders, one receiver, values received in the order sent.
// send() never blocks and never fails while the channel is open. The channel closes when its
// last sender is released, when either side closes it, or when the receiver is released;
// the receiver then gets the values still queued, then none.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/parked_receive.hpp"
#include "platform/result.hpp"

namespace pellix {

namespace detail {

template <class T>
struct ChannelCore {
  using Parked = ParkedReceive<std::optional<T>>;

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;
  Parked parked;

  // A closed channel wakes a parked receive with none; a receive is parked only on an empty
  // queue, so nothing is skipped.
  void close() {
    Completion<std::optional<T>> waiting = [&] {
      std::lock_guard lock(mutex);
      closed = true;
      return parked.take();
    }();
    std::move(waiting).complete({}, std::nullopt);
  }

  void cancel(std::uint64_t wait_id) {
    Completion<std::optional<T>> waiting = [&] {
      std::lock_guard lock(mutex);
      return parked.take_if(wait_id);
    }();
    std::move(waiting).complete(boost::asio::error::operation_aborted, std::nullopt);
  }
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelSender(const ChannelSender& other) : core_(other.core_) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Queues the value, or hands it straight to the waiting receiver. Fails with "channel
  // closed" (the value is dropped) once the channel is closed.
  Status send(T value) const {
    if (!core_) return fail("channel closed");
    std::unique_lock lock(core_->mutex);
    if (core_->closed) return fail("channel closed");
    if (!core_->parked.waiting()) {
      core_->queue.push_back(std::move(value));
      return {};
    }
    auto waiting = core_->parked.take();
    lock.unlock();
    std::move(waiting).complete({}, std::optional<T>(std::move(value)));
    return {};
  }

  // Closes the channel for every sender; the receiver still gets what is queued.
  void close() const {
    if (core_) core_->close();
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }

 private:
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->close();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelReceiver() { release(); }

  // The next value, or none once the channel is closed and drained. Aborting the waiting
  // task ends the wait with operation_aborted, thrown into the task.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (auto ready = poll()) co_return std::move(*ready);
    co_return co_await async_recv(boost::asio::use_awaitable);
  }

  // Completes with (error_code, optional<T>): the code is operation_aborted only when the
  // wait was cancelled. One receive at a time.
  template <class Token>
  auto async_recv(Token&& token) {
    using Signature = void(boost::system::error_code, std::optional<T>);
    return boost::asio::async_initiate<Token, Signature>(
        [core = core_](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto completion = detail::make_completion<std::optional<T>>(std::move(handler));
          if (!core) return std::move(completion).complete({}, std::nullopt);
          std::unique_lock lock(core->mutex);
          if (auto ready = take_ready(*core)) {
            lock.unlock();
            return std::move(completion).complete({}, std::move(*ready));
          }
          auto wait_id = core->parked.park(std::move(completion));
          lock.unlock();
          detail::on_cancel(slot, std::weak_ptr<detail::ChannelCore<T>>(core), wait_id);
        },
        token);
  }

  // A queued value, none on a closed and drained channel, or nothing when it would wait.
  std::optional<std::optional<T>> poll() {
    if (!core_) return std::optional<T>();
    std::lock_guard lock(core_->mutex);
    return take_ready(*core_);
  }

  void close() {
    if (core_) core_->close();
  }

 private:
  static std::optional<std::optional<T>> take_ready(detail::ChannelCore<T>& core) {
    if (!core.queue.empty()) {
      std::optional<T> value(std::move(core.queue.front()));
      core.queue.pop_front();
      return value;
    }
    if (core.closed) return std::optional<T>();
    return std::nullopt;
  }

  // Values still queued are dropped outside the lock: their destructors may do anything.
  void release() {
    if (!core_) return;
    std::deque<T> dropped;
    detail::Completion<std::optional<T>> waiting = [&] {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      dropped.swap(core_->queue);
      return core_->parked.take();
    }();
    std::move(waiting).complete(boost::asio::error::operation_aborted, std::nullopt);
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace pellix
