#include "platform/async/blocking_pool.hpp"

namespace pellix {

boost::asio::thread_pool& blocking_pool() {
  // Enough threads that a few slow transfers (each bounded by its time-outs) and a keyring
  // call can run side by side.
  static boost::asio::thread_pool pool(8);
  return pool;
}

}  // namespace pellix
