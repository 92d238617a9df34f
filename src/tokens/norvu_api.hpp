#pragma once
// The client of the layout service's HTTP API: API-key authorisation, sign-in of a user in
// the browser with polling until the sign-in completes, and the user's session token kept in
// the credential store. Every call blocks the calling thread: a sign-in, which polls until
// the user finishes it, belongs on a thread of its own, never on the main loop or a runtime
// worker. Outcomes are reported only as lines on standard output; neither the session token
// nor the API key is ever printed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace pellix {

class HttpClient;

// The sign-in provider; its written form is a path segment of the sign-in URLs.
enum class AuthProvider : std::uint8_t { None, Twitch };
std::string_view written(AuthProvider provider);

struct SessionTokenInfoProperties {
  std::string id;  // the pending sign-in, handed to the browser page
  std::vector<std::string> permissions;
};

// The claims of a session token.
struct SessionTokenInfo {
  std::string type;  // "sign-in" while a sign-in is pending, "user" once it is complete
  SessionTokenInfoProperties properties;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
};

// SessionTokenInfo { type: "user", properties: SessionTokenInfoProperties { id: "a",
// permissions: ["p"] }, iat: 1, exp: 2 }
std::string debug_form(const SessionTokenInfo& info);

struct ServiceApiError {
  enum class Kind : std::uint8_t { Request, StatusCode, Json, Jwt, AuthType, Browser };
  Kind kind;
  std::uint16_t status = 0;  // StatusCode
  std::string text;          // the description of every other kind

  static ServiceApiError request(std::string text) { return {Kind::Request, 0, std::move(text)}; }
  static ServiceApiError status_code(std::uint16_t status) { return {Kind::StatusCode, status, {}}; }
  static ServiceApiError jwt(std::string text) { return {Kind::Jwt, 0, std::move(text)}; }
  static ServiceApiError auth_type(std::string type) { return {Kind::AuthType, 0, std::move(type)}; }
  static ServiceApiError browser(std::string text) { return {Kind::Browser, 0, std::move(text)}; }
};

// StatusCode(401), AuthType("other"), Request(...), JWT(...), Browser(...).
std::string debug_form(const ServiceApiError& error);

template <class T>
using ServiceResult = tl::expected<T, ServiceApiError>;

// Decodes a session token without checking its signature: "exp" is required and may lie at
// most 60 seconds in the past, and a token that names any audience is refused.
// `now` is in seconds since 1970-01-01 00:00 UTC.
ServiceResult<SessionTokenInfo> decode_session_token(std::string_view token);
ServiceResult<SessionTokenInfo> decode_session_token(std::string_view token, std::int64_t now);

// The token of an authorisation answer's body, {"token": "..."}, or the reader's refusal;
// a refusal never quotes the body's texts.
tl::expected<std::string, std::string> read_auth_response(std::string_view body);

struct ServiceClientSettings {
  std::string api_key = PELLIX_API_KEY;           // the build's; never printed
  std::chrono::milliseconds poll_interval{3000};  // pause before each sign-in poll
  std::chrono::seconds request_timeout{30};
};

class AuthMethod {
 public:
  virtual ~AuthMethod() = default;
  virtual std::string_view name() const = 0;
  // Answers the new session token.
  virtual ServiceResult<std::string> connect(HttpClient& http) = 0;
  const std::optional<std::string>& token() const { return token_; }
  const std::optional<SessionTokenInfo>& token_info() const { return token_info_; }

 protected:
  std::optional<std::string> token_;
  std::optional<SessionTokenInfo> token_info_;
};

class ApiKeyAuth final : public AuthMethod {
 public:
  ApiKeyAuth(std::string api_url, std::string api_key) : api_url_(std::move(api_url)), api_key_(std::move(api_key)) {}
  std::string_view name() const override { return "api"; }
  ServiceResult<std::string> connect(HttpClient& http) override;

 private:
  std::string api_url_;
  std::string api_key_;
};

class UserAuth final : public AuthMethod {
 public:
  UserAuth(std::string bearer, std::string api_url, AuthProvider provider, std::chrono::milliseconds poll_interval)
      : bearer_(std::move(bearer)), api_url_(std::move(api_url)), provider_(provider), poll_interval_(poll_interval) {}
  std::string_view name() const override { return "user"; }
  // Opens the browser at the provider's sign-in page and polls until the sign-in is
  // complete; a sign-in that the user never finishes polls without end.
  ServiceResult<std::string> connect(HttpClient& http) override;

 private:
  std::string bearer_;
  std::string api_url_;
  AuthProvider provider_;
  std::chrono::milliseconds poll_interval_;
};

class ServiceClient {
 public:
  // Reads NORVU_API_URL and NORVU_SOCKET_URL afresh; the build's defaults stand in for
  // unset ones.
  explicit ServiceClient(ServiceClientSettings settings = {});
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  void connect();
  void sign_in(AuthProvider provider);
  void clear_token();
  void retrieve_token();

  const std::string& api_url() const { return api_url_; }
  const std::string& socket_url() const { return socket_url_; }
  const std::optional<std::string>& token() const { return token_; }
  const AuthMethod& method() const { return *method_; }

 private:
  ServiceClientSettings settings_;
  std::string api_url_;
  std::string socket_url_;
  std::optional<std::string> token_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<AuthMethod> method_;
};

}  // namespace pellix
