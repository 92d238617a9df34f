#pragma once
// A small HTTP/1.1 server for tests: binds 127.0.0.1 on a port the system picks, answers
// each request from a script of replies by exact request target (path and query), records
// every request, and closes each connection after its answer. Targets without a reply get
// 404. The destructor stops it and joins every thread, also those holding a connection open.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pellix::test {

struct HttpReply {
  unsigned status = 200;
  std::string reason;  // empty: "OK" for 200, else "Status"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool never_answer = false;           // hold the connection open, silent, until stop
  // Announce the whole body but send only this many bytes of it, then close.
  std::optional<std::size_t> cut_body_at;

  static HttpReply html(std::string body);
  static HttpReply text(std::string body, std::string content_type = "text/plain");
  static HttpReply redirect(std::string location, unsigned status = 302);
  static HttpReply status_only(unsigned status, std::string reason = {});
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, ASCII case ignored; empty when absent.
  std::string header(std::string_view name) const;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{target}".
  std::string url(std::string_view target = "/") const;

  void route(std::string target, HttpReply reply);
  std::vector<RecordedRequest> requests() const;
  // How many requests asked for this target.
  std::size_t hits(std::string_view target) const;
  // The targets in the order they were requested.
  std::vector<std::string> targets() const;

  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  // Sleeps up to `delay`; false when the server stops meanwhile.
  bool wait_or_stop(std::chrono::milliseconds delay);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, HttpReply, std::less<>> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace pellix::test
