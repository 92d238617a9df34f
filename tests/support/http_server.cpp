/*
 * Answers HTTP requests on loopback from a table of replies and keeps a record of what was asked.
 * One thread accepts connections and starts a further thread for each, which reads a single
 * request, looks up its reply, waits if the reply says so, writes it and closes. The table, the
 * records, the stop flag and the lists of threads and open descriptors are shared under one mutex.
 * Stopping has to wake three kinds of wait: the accept thread's poll, a blocked recv and a delayed
 * reply.
 */
#include "support/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellix::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The characters are taken as unsigned because std::tolower is undefined for negative values
  // other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error rather than a SIGPIPE that would end the test process; the rest of the
// data is then dropped.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

HttpReply HttpReply::html(std::string body) {
  HttpReply reply;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  reply.body = std::move(body);
  return reply;
}

HttpReply HttpReply::text(std::string body, std::string content_type) {
  HttpReply reply;
  reply.headers = {{"Content-Type", std::move(content_type)}};
  reply.body = std::move(body);
  return reply;
}

HttpReply HttpReply::redirect(std::string location, unsigned status) {
  HttpReply reply;
  reply.status = status;
  reply.reason = "Redirect";
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

HttpReply HttpReply::status_only(unsigned status, std::string reason) {
  HttpReply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  reply.body = "status page";
  return reply;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen");
  socklen_t length = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last: the loop polls the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void HttpServer::route(std::string target, HttpReply reply) {
  std::lock_guard lock(mutex_);
  routes_[std::move(target)] = std::move(reply);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::hits(std::string_view target) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const RecordedRequest& r) { return r.target == target; }));
}

std::vector<std::string> HttpServer::targets() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.target);
  return out;
}

// Sets the flag first, so that woken threads see it, then wakes them through the sockets, the
// condition variable and the pipe. The descriptors are closed only after the joins, as the threads
// use them until then. A later call finds the flag set and returns, which lets a test stop the
// server before the destructor does.
void HttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes connections blocked in recv().
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopping_cv_.notify_all();
  const char byte = 1;
  (void)!::write(wake_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  // Only accept_loop() adds threads and it has ended, so the list is complete. The joins run
  // without the lock because serve() takes it before it finishes.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listening socket, so a stop wins over a connection that is waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // stop() may have set the flag after poll() returned, and it would then have missed this
    // descriptor. Checking and registering under one lock means either stop() shuts the connection
    // down or it is refused here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

bool HttpServer::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // wait_for() returns the predicate's value, so a stop gives false and a delay that ran out gives
  // true. If the server is already stopping there is no wait.
  return !stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void HttpServer::serve(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  // If the peer closed before the blank line, the method stays empty, and the connection is closed
  // with no record and no answer.
  if (head_end != std::string::npos) {
    std::string_view head(data.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first = request_line.find(' ');
    const auto second = request_line.find(' ', first + 1);
    request.method = std::string(request_line.substr(0, first));
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4, "/a?b=1".
    request.target = std::string(request_line.substr(first + 1, second - first - 1));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos)
        request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      // The head was cut before the blank line, so its last header has no line break after it.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 2);
    }
    std::size_t content_length = 0;
    const std::string length_text = request.header("content-length");
    if (!length_text.empty()) content_length = std::stoul(length_text);
    std::string body = data.substr(head_end + 4);
    while (body.size() < content_length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = std::move(body);
  }

  HttpReply reply = HttpReply::status_only(404, "Not Found");
  if (!request.method.empty()) {
    std::lock_guard lock(mutex_);
    // Recorded before any delay, so a test can see a request whose answer is still held back. The
    // reply is copied, so a later route() does not change it.
    requests_.push_back(request);
    if (auto it = routes_.find(request.target); it != routes_.end()) reply = it->second;
  }
  bool answer = !request.method.empty();
  if (answer && reply.never_answer) answer = wait_or_stop(std::chrono::hours(1));
  if (answer && reply.delay.count() > 0) answer = wait_or_stop(reply.delay);
  if (answer) {
    std::string reason = reply.reason.empty() ? (reply.status == 200 ? "OK" : "Status") : reply.reason;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // Announces the full size even when the body is cut: a 10-byte body cut at 4 says 10 and sends
    // 4, which the client sees as a broken transfer.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (request.method != "HEAD") out += reply.body.substr(0, reply.cut_body_at.value_or(reply.body.size()));
    send_all(fd, out);
  }
  {
    std::lock_guard lock(mutex_);
    // Taken off the list before the close: the system may reuse the number at once, and stop()
    // would then shut down some other descriptor.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace pellix::test
