/*
 * Serves scripted HTTP answers on a loopback port, so that a client can be tested without the real
 * service. A background thread accepts a connection, reads one request from it and hands that to
 * FakeLayoutService::answer, which records it and picks the reply; the thread then writes the
 * reply and closes. The test's thread sets scripts and reads records while the server thread uses
 * both, so one mutex guards them.
 */
#include "support/fake_layout_service.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace pellix::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The token goes into the JSON unescaped, so it must hold no quote or backslash.
ServiceAnswer token_answer(const std::string& token) { return {200, "{\"token\":\"" + token + "\"}"}; }
ServiceAnswer status_answer(unsigned status) { return {status, {}}; }

// One thread serves one connection at a time and closes it after the answer: the client
// under test makes one request after another, never two at once.
struct FakeLayoutService::Server {
  explicit Server(FakeLayoutService& owner) : service(owner) {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port; it is read back after the bind, so base_url() names
    // the real one.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Started last, as run() uses the acceptor at once.
    thread = std::thread([this] { run(); });
  }

  ~Server() {
    // Set before the poke, so that run() sees it when accept returns and leaves its loop instead
    // of blocking again.
    stopping = true;
    // Wakes the blocked accept with a connection of our own.
    boost::system::error_code ec;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    thread.join();
  }

  void run() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stopping) continue;
      serve(socket);
    }
  }

  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    ServiceRequest recorded;
    recorded.at = std::chrono::steady_clock::now();
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
    recorded.body = request.body();
    const ServiceAnswer answer = service.answer(recorded);

    http::response<http::string_body> response(static_cast<http::status>(answer.status), request.version());
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = answer.body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  FakeLayoutService& service;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

FakeLayoutService::FakeLayoutService() : server_(std::make_unique<Server>(*this)) {}

// Joins the server thread while the mutex, scripts and records it uses still exist.
FakeLayoutService::~FakeLayoutService() { server_.reset(); }

std::string FakeLayoutService::base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port); }

void FakeLayoutService::script(const std::string& path, std::vector<ServiceAnswer> answers) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(answers);
}

std::vector<ServiceRequest> FakeLayoutService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ServiceRequest> FakeLayoutService::requests_to(const std::string& target) const {
  std::lock_guard lock(mutex_);
  std::vector<ServiceRequest> out;
  for (const auto& r : requests_) {
    if (r.target == target) out.push_back(r);
  }
  return out;
}

ServiceAnswer FakeLayoutService::answer(const ServiceRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  // The whole target is the key, query string included. The request is already recorded, so one
  // that gets 404 shows up in requests() too.
  auto it = scripts_.find(request.target);
  // The service answers only POST on its authorisation paths.
  if (it == scripts_.end() || it->second.empty() || request.method != "POST") return status_answer(404);
  ServiceAnswer next = it->second.front();
  // The last answer stays for repeats: with 401 and 200 scripted, three calls get 401, 200, 200.
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return next;
}

}  // namespace pellix::testing
