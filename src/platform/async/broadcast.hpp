#pragma once
// A bounded broadcast channel of texts. Every receiver gets every text sent after it
// subscribed, in the order sent, each at its own pace. The channel keeps the last `capacity`
// texts: a receiver that falls further behind loses the oldest ones it has not received, is
// told how many it missed, and goes on with the oldest text still kept. A send never waits
// for a receiver; with no receiver the text is lost. The channel closes when its last sender
// is released (or on close()): receivers get what is still kept for them, then closed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace pellix {

using BroadcastText = std::shared_ptr<const std::string>;

// The outcome of one receive.
struct BroadcastItem {
  enum class Kind { text, lagged, closed };
  Kind kind = Kind::closed;
  BroadcastText text;        // Kind::text
  std::uint64_t missed = 0;  // Kind::lagged: texts lost since the previous receive

  static BroadcastItem of_text(BroadcastText t) { return {Kind::text, std::move(t), 0}; }
  static BroadcastItem of_lag(std::uint64_t n) { return {Kind::lagged, nullptr, n}; }
  static BroadcastItem of_close() { return {}; }
};

namespace detail {
struct BroadcastCore;
struct BroadcastNode;
using BroadcastHandler = boost::asio::any_completion_handler<void(boost::system::error_code, BroadcastItem)>;
void broadcast_receive(const std::shared_ptr<BroadcastNode>& node, BroadcastHandler handler,
                       boost::asio::any_io_executor executor);
}  // namespace detail

class BroadcastReceiver;

class BroadcastSender {
 public:
  static constexpr std::size_t default_capacity = 100;

  // A new channel, with no receiver yet.
  explicit BroadcastSender(std::size_t capacity = default_capacity);
  BroadcastSender(const BroadcastSender& other);
  BroadcastSender(BroadcastSender&& other) noexcept;
  BroadcastSender& operator=(BroadcastSender other) noexcept;
  ~BroadcastSender();

  // Returns the number of receivers that will get the text; 0 means it was lost (no
  // receiver, or the channel is closed). Never blocks beyond the channel's own short lock.
  std::size_t send(BroadcastText text) const;

  // A receiver of every text sent from now on.
  BroadcastReceiver subscribe() const;

  std::size_t receiver_count() const;

  void close() const;

 private:
  std::shared_ptr<detail::BroadcastCore> core_;
};

class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastNode> node);
  BroadcastReceiver(BroadcastReceiver&& other) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept;
  ~BroadcastReceiver();

  // The next text, a lag report, or closed. Aborting the waiting task ends the wait with
  // operation_aborted, thrown into the task.
  boost::asio::awaitable<BroadcastItem> recv();

  // Completes with (error_code, BroadcastItem); the code is operation_aborted only when the
  // wait was cancelled. One receive at a time per receiver.
  template <class Token>
  auto async_recv(Token&& token) {
    using Signature = void(boost::system::error_code, BroadcastItem);
    return boost::asio::async_initiate<Token, Signature>(
        [node = node_](auto handler) {
          boost::asio::any_io_executor executor =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          detail::broadcast_receive(node, detail::BroadcastHandler(std::move(handler)), std::move(executor));
        },
        token);
  }

  // What a receive would give now, or nothing when it would wait.
  std::optional<BroadcastItem> poll();

 private:
  std::shared_ptr<detail::BroadcastNode> node_;
};

}  // namespace pellix
