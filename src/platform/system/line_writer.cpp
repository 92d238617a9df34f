#include "platform/system/line_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace pellix {

namespace {

// Writes all of `bytes`, however long the stream makes it wait. Only the writer's own thread
// (or a caller that could start none) comes here.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the stream non-blocking: wait for room as a blocking write would.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;  // a stream that is gone takes nothing more; its lines go with it
    }
  }
}

class StreamWriter {
 public:
  StreamWriter(int fd, const char* stream_name) : fd_(fd), stream_name_(stream_name) {}

  void queue(std::string_view line) {
    std::unique_lock lock(mutex_);
    if (in_write_ + queue_.size() + line.size() + 1 > kLineQueueBytes) {
      ++dropped_;
      return;
    }
    queue_.append(line);
    queue_.push_back('\n');
    ++queued_;
    if (!started_ && !start()) {
      // No thread to write for us (the system refused one): the line goes out as it always
      // did, on the caller's thread.
      std::string batch;
      batch.swap(queue_);
      written_ = queued_;
      lock.unlock();
      write_all(fd_, batch);
      return;
    }
    wake_.notify_one();
  }

  bool flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    return drained_.wait_until(lock, deadline, [&] { return written_ >= target; });
  }

  std::mutex& mutex() { return mutex_; }

  // In a forked child, with mutex() locked before the fork: the child has no writer thread
  // and starts over. The parent's queued lines stay the parent's to write, and the waits on
  // the thread that is not there are forgotten with it.
  void start_over_in_child() {
    queue_.clear();
    in_write_ = 0;
    queued_ = written_ = dropped_ = 0;
    started_ = false;
    new (&wake_) std::condition_variable();
    new (&drained_) std::condition_variable();
    mutex_.unlock();
  }

 private:
  bool start() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
    return true;
  }

  void run() {
    pthread_setname_np(pthread_self(), "line-writer");
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      batch.swap(queue_);
      // The lines were dropped while everything in this batch waited: the stream takes bytes
      // again, so the count follows them.
      if (dropped_ > 0) {
        fmt::format_to(std::back_inserter(batch), "{} {} dropped while standard {} was not being read\n", dropped_,
                       dropped_ == 1 ? "line was" : "lines were", stream_name_);
        dropped_ = 0;
      }
      const std::uint64_t through = queued_;
      in_write_ = batch.size();
      lock.unlock();
      write_all(fd_, batch);
      batch.clear();
      lock.lock();
      in_write_ = 0;
      written_ = through;
      drained_.notify_all();
    }
  }

  const int fd_;
  const char* const stream_name_;
  std::mutex mutex_;
  std::condition_variable wake_;     // lines queued
  std::condition_variable drained_;  // a batch written
  std::string queue_;                // whole lines, each with its newline
  std::size_t in_write_ = 0;         // bytes of the batch being written, which count too
  std::uint64_t queued_ = 0;         // lines taken so far
  std::uint64_t written_ = 0;        // of those, the ones written out
  std::uint64_t dropped_ = 0;        // not yet said
  bool started_ = false;
};

// Made on first use and never destroyed: a line may come from any thread until the process
// ends, and the writer's thread may be held in a write by then.
StreamWriter* writers[2];
std::once_flag made;

void make_writers() {
  writers[0] = new StreamWriter(STDOUT_FILENO, "output");
  writers[1] = new StreamWriter(STDERR_FILENO, "error");
  pthread_atfork(
      [] {
        writers[0]->mutex().lock();
        writers[1]->mutex().lock();
      },
      [] {
        writers[1]->mutex().unlock();
        writers[0]->mutex().unlock();
      },
      [] {
        writers[1]->start_over_in_child();
        writers[0]->start_over_in_child();
      });
  std::atexit([] { flush_lines(); });
}

StreamWriter& writer(int index) {
  std::call_once(made, make_writers);
  return *writers[index];
}

}  // namespace

void queue_stdout_line(std::string_view line) { writer(0).queue(line); }
void queue_stderr_line(std::string_view line) { writer(1).queue(line); }

bool flush_lines(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool out = writer(0).flush(deadline);
  return writer(1).flush(deadline) && out;
}

}  // namespace pellix
