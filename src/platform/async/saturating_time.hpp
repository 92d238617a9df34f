#pragma once
// Timer arithmetic of the periodic tasks (the rate limiter's tick, the HTTP poller's loop).
// It saturates, so a huge period in a configuration means "never" rather than an overflowed
// deadline in the past that would fire at once, over and over.
#include <chrono>
#include <cstdint>

namespace pellix {

using SteadyClock = std::chrono::steady_clock;

// `ms` milliseconds; the longest duration the clock holds where that does not fit.
inline SteadyClock::duration saturating_millis(std::uint64_t ms) {
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::duration::max());
  if (ms >= static_cast<std::uint64_t>(longest.count())) return SteadyClock::duration::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// at + period, or the clock's last instant where that would overflow.
inline SteadyClock::time_point saturating_add(SteadyClock::time_point at, SteadyClock::duration period) {
  if (SteadyClock::time_point::max() - at < period) return SteadyClock::time_point::max();
  return at + period;
}

}  // namespace pellix
