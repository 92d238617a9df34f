#pragma once
// Standard output and standard error turned into pipes that nobody reads, as under a terminal
// paused with Ctrl-S or a log collector that is stuck: once a pipe's 64 KiB are full, a write
// to it waits. drain() starts reading them (so that whatever waits is let go) and gives what
// arrived; the streams are restored when it goes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/system/line_writer.hpp"

namespace pellix::testing {

class UndrainedOutput {
 public:
  UndrainedOutput() {
    pellix::flush_lines();
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) continue;
      read_end_[i] = fds[0];
      saved_[i] = ::dup(i + 1);
      ::dup2(fds[1], i + 1);
      ::close(fds[1]);
    }
  }
  ~UndrainedOutput() { drain(std::chrono::seconds(0)); }
  UndrainedOutput(const UndrainedOutput&) = delete;
  UndrainedOutput& operator=(const UndrainedOutput&) = delete;

  struct Drained {
    std::string out;
    std::string err;
  };

  // Reads both pipes until the program's writer has written what it holds (at most `limit`),
  // then restores the streams. Only the first call reads; later ones give nothing.
  Drained drain(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Drained got;
    if (read_end_[0] < 0 && read_end_[1] < 0) return got;
    std::atomic<bool> done = false;
    std::thread flusher([&] {
      pellix::flush_lines(limit);
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool was_done = done;
      read_available(got);
      if (was_done) break;
    }
    flusher.join();
    while (read_available(got)) {
    }
    for (int i = 0; i < 2; ++i) {
      if (saved_[i] >= 0) {
        ::dup2(saved_[i], i + 1);
        ::close(saved_[i]);
      }
      if (read_end_[i] >= 0) ::close(read_end_[i]);
      saved_[i] = read_end_[i] = -1;
    }
    return got;
  }

 private:
  // False when neither pipe had anything within a moment.
  bool read_available(Drained& got) {
    pollfd p[2] = {{read_end_[0], POLLIN, 0}, {read_end_[1], POLLIN, 0}};
    if (::poll(p, 2, 10) <= 0) return false;
    char chunk[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const ssize_t n = ::read(read_end_[i], chunk, sizeof chunk);
      if (n > 0) (i == 0 ? got.out : got.err).append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  int read_end_[2] = {-1, -1};
  int saved_[2] = {-1, -1};
};

}  // namespace pellix::testing
