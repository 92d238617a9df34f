/*
 * Reads and raises the process's soft RLIMIT_NOFILE, keeping no state between calls.
 */
#include "platform/system/file_limit.hpp"

#include <sys/resource.h>

namespace pellix {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::uint64_t> open_file_limit() {
  rlimit limit{};
  // A failed query also gives no value, so nullopt does not prove there is no limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace pellix
