#include "platform/async/blocking_pool.hpp"

#include <vector>

namespace pellix {

boost::asio::thread_pool& blocking_pool() {
  // Enough threads that a few slow transfers (each bounded by its time-outs) can run side by
  // side.
  static boost::asio::thread_pool pool(8);
  return pool;
}

namespace detail {

void keep_forever(std::unique_ptr<Abandoned> abandoned) {
  // Made once and never destroyed, so what it holds stays reachable (and unreleased) to the
  // end of the process, static destructors included.
  struct Kept {
    std::mutex mutex;
    std::vector<std::unique_ptr<Abandoned>> items;
  };
  static Kept* const kept = new Kept;
  std::lock_guard lock(kept->mutex);
  kept->items.push_back(std::move(abandoned));
}

}  // namespace detail

}  // namespace pellix
