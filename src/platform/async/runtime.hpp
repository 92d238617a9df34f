#pragma once
// The async runtime: a small pool of worker threads for the general tasks, one thread of its
// own for the hot path (audience action -> datagram), one more that sends the datagrams of a
// burst while the hot path reads on, and one for the OSC listener. Tasks are C++20 coroutines;
// blocking work never runs on these threads.
//
// Threads are sized for the work, not one per core: every wake-up of an idle worker costs a
// futex round trip, and on virtual machines that cost dominated the hot path. The hot-path
// context has exactly one thread, so its reads, sends and strands never hand a handler to
// another thread. The hot path's sends may block (a lookup of a host-name target, a send
// waiting for the output's lock); the listener has a thread of its own so that it goes on
// reporting meanwhile, without a hand-off per datagram.
#include <thread>
#include <vector>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pellix {

class Runtime {
 public:
  // `threads` workers for the general pool (at least one), plus the hot-path, sending and
  // listener threads.
  explicit Runtime(unsigned threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  // The single-threaded context of the hot path.
  boost::asio::any_io_executor hot_path() { return hot_.get_executor(); }
  // The single-threaded context that a session hands its batches of datagrams to when it is
  // behind. It is stopped last: the hot path may wait for what it handed over.
  boost::asio::any_io_executor send_lane() { return send_.get_executor(); }
  // The single-threaded context of the OSC listener.
  boost::asio::any_io_executor listener() { return listen_.get_executor(); }

  // Stops the workers and joins them; tasks still pending are dropped.
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::io_context hot_{1};
  boost::asio::io_context send_{1};
  boost::asio::io_context listen_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> hot_work_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> send_work_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> listen_work_;
  std::vector<std::thread> workers_;
  std::thread sender_;
};

}  // namespace pellix
