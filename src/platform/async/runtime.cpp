/*
 * Splits the asynchronous work over four event loops, each held open by a work guard so that its
 * run() does not return while idle. shutdown() ends them in order, the sending loop last, and the
 * destructor calls it.
 */
#include "platform/async/runtime.hpp"

#include <algorithm>

namespace pellix {

Runtime::Runtime(unsigned threads)
    : work_(boost::asio::make_work_guard(io_)),
      hot_work_(boost::asio::make_work_guard(hot_)),
      send_work_(boost::asio::make_work_guard(send_)),
      listen_work_(boost::asio::make_work_guard(listen_)) {
  threads = std::max(1u, threads);
  workers_.reserve(threads + 2);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  workers_.emplace_back([this] { hot_.run(); });
  workers_.emplace_back([this] { listen_.run(); });
  sender_ = std::thread([this] { send_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  hot_work_.reset();
  listen_work_.reset();
  io_.stop();
  hot_.stop();
  listen_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // With the list empty, the destructor's call after an explicit shutdown() has no worker left to
  // join.
  workers_.clear();
  // Only now: a handler that was still running may have waited for the sending thread.
  send_work_.reset();
  send_.stop();
  if (sender_.joinable()) sender_.join();
}

}  // namespace pellix
