#pragma once
// The program's one HTTP client, over libcurl. It speaks http and https only (also across
// redirects), keeps TLS verification on and TLS at 1.2 at least, and bounds every request by
// a connect time-out and a whole-request time-out. Header values that hold control
// characters are refused before anything is sent. Error descriptions never hold header
// values (a bearer token) or bodies.
//
// Two ways to call it: http_request() from a coroutine (the transfer runs on the blocking
// pool, so async-runtime workers never wait on the network), and http_request_blocking()
// for callers on a thread of their own.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/result.hpp"

namespace pellix {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  long max_redirects = 10;
  // A body longer than this fails the read, so one page cannot exhaust memory.
  std::size_t max_body_bytes = 32 * 1024 * 1024;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  // Headers of the final response (after redirects), names as the server sent them.
  HttpHeaders headers;
  // The raw body bytes. Left empty for a status outside 200..299: such a body is not read.
  std::string body;
  // Set when the head arrived but the body could not be read to its end.
  std::optional<std::string> body_error;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// A client: its settings, and the connections it keeps for reuse between its requests.
// Safe to use from several threads; concurrent requests each get their own connection.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpSettings& settings() const { return settings_; }

  // The request, or the client's error description (see http_error_text). Awaiting it on a
  // coroutine with a bound cancellation slot stops the transfer at the slot's signal.
  boost::asio::awaitable<Result<HttpResponse>> request(HttpRequest request);
  Result<HttpResponse> request_blocking(const HttpRequest& request);

  struct Handles;

 private:
  HttpSettings settings_;
  std::unique_ptr<Handles> handles_;
};

// One request with a client made for it alone.
boost::asio::awaitable<Result<HttpResponse>> http_get(std::string url, HttpHeaders headers = {},
                                                      HttpSettings settings = {});
Result<HttpResponse> http_request_blocking(const HttpRequest& request, HttpSettings settings = {});

// The body as UTF-8 text, decoded from the character set that the response's content type
// names (UTF-8 when it names none or one we do not know); malformed sequences become U+FFFD.
// Fails with the transfer's error when the body was not read to its end.
Result<std::string> http_read_text(const HttpResponse& response);

// The standard reason phrase of a status, or nothing for a number without one.
std::optional<std::string_view> http_status_reason(unsigned status);
// "404 Not Found"; "599 <unknown status code>" for a number without a phrase.
std::string http_status_text(unsigned status);

}  // namespace pellix
