#pragma once
// While one lives, this process can open no further file: its limit of open files is the
// lowest free descriptor. The limit is restored when it goes (or at restore()).
#include <sys/resource.h>
#include <unistd.h>

namespace pellix::testing {

class NoFileLeft {
 public:
  NoFileLeft() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    holds_ = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  ~NoFileLeft() { restore(); }
  NoFileLeft(const NoFileLeft&) = delete;
  NoFileLeft& operator=(const NoFileLeft&) = delete;

  // Whether the limit was set.
  bool holds() const { return holds_; }
  // True when the limit was set and restored now.
  bool restore() {
    if (!holds_) return false;
    holds_ = false;
    return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
  }

 private:
  rlimit saved_{};
  bool holds_ = false;
};

}  // namespace pellix::testing
