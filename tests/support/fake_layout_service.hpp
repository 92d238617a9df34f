#pragma once
// A fake of the layout service's authorisation API on 127.0.0.1, scripted per path: each
// POST to a scripted path takes the next answer of that path's queue, and the last answer
// repeats once the queue is down to one. Every request is recorded with its headers in the
// order they arrived and the time it arrived.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pellix::testing {

struct ServiceRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

struct ServiceAnswer {
  unsigned status = 200;
  std::string body;
};

// {"token":"<token>"} with status 200.
ServiceAnswer token_answer(const std::string& token);
ServiceAnswer status_answer(unsigned status);

class FakeLayoutService {
 public:
  FakeLayoutService();
  ~FakeLayoutService();
  FakeLayoutService(const FakeLayoutService&) = delete;
  FakeLayoutService& operator=(const FakeLayoutService&) = delete;

  // "http://127.0.0.1:<port>", the value for NORVU_API_URL.
  std::string base_url() const;

  // Replaces the answers of a path ("/auth/apikey/authorize" and the like).
  void script(const std::string& path, std::vector<ServiceAnswer> answers);

  std::vector<ServiceRequest> requests() const;
  std::vector<ServiceRequest> requests_to(const std::string& target) const;

 private:
  ServiceAnswer answer(const ServiceRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ServiceAnswer>> scripts_;
  std::vector<ServiceRequest> requests_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace pellix::testing
