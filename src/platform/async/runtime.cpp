#include "platform/async/runtime.hpp"

#include <algorithm>

namespace pellix {

Runtime::Runtime(unsigned threads)
    : work_(boost::asio::make_work_guard(io_)), hot_work_(boost::asio::make_work_guard(hot_)) {
  threads = std::max(1u, threads);
  workers_.reserve(threads + 1);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  workers_.emplace_back([this] { hot_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  hot_work_.reset();
  io_.stop();
  hot_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace pellix
