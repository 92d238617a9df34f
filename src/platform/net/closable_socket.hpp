#pragma once
// A listening socket shared by its owner and the one task that waits on it. The owner closes
// it from its own thread while the task may be starting an operation on its strand: the
// mutex keeps the two apart, and an operation started after the close completes at once
// with operation_aborted instead of waiting on a socket nobody will use again.
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace pellix {

template <class Socket>
class ClosableSocket {
 public:
  template <class Executor>
  explicit ClosableSocket(const Executor& executor) : socket_(executor) {}

  // For the set-up before the task starts (open, bind, listen).
  Socket& socket() { return socket_; }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Runs `op(socket)` at once, for an operation that does not wait, unless the socket is
  // closed; false then.
  template <class Op>
  bool run_if_open(Op op) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    op(socket_);
    return true;
  }

  // Starts `start(socket, handler)` unless the socket is closed; after a close the handler
  // gets `aborted(handler)` instead, posted to its own executor.
  template <class Signature, class Token, class Start, class Aborted>
  auto async_start(Token&& token, Start start, Aborted aborted) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, Start start, Aborted aborted) {
          std::lock_guard lock(mutex_);
          if (!closed_) return start(socket_, std::move(handler));
          auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
          boost::asio::post(ex, [h = std::move(handler), aborted = std::move(aborted)]() mutable {
            aborted(std::move(h));
          });
        },
        token, std::move(start), std::move(aborted));
  }

 private:
  std::mutex mutex_;
  Socket socket_;
  bool closed_ = false;
};

}  // namespace pellix
