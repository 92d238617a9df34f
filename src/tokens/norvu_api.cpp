/*
 * Gets session tokens from a web service and keeps the user's one in the credential store.
 * ServiceClient holds the current token and a sign-in method; connect() lets the method ask the
 * service, and an empty token_ afterwards means it failed. A browser sign-in needs a token from an
 * earlier connect() as its bearer, polls until the service issues a token of type `user`, and
 * stores that one. A stored token can be taken back later without asking the service. Tokens are
 * decoded before they are accepted, and the client reports outcomes as printed lines.
 */
#include "tokens/norvu_api.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "platform/codec/jwt.hpp"
#include "platform/json/json_reader.hpp"
#include "platform/net/http_client.hpp"
#include "platform/result.hpp"
#include "platform/system/browser.hpp"
#include "platform/system/credential_store.hpp"
#include "platform/system/line_output.hpp"
#include "platform/text/utf8.hpp"

namespace pellix {

namespace json = boost::json;

namespace {

// A different entry from the one in src/tokens.cpp: this holds the bare token, that one a JSON
// record. Sign-in, retrieval and clearing have to use the same pair.
constexpr std::string_view kCredentialService = "NorvuAPI";
constexpr std::string_view kCredentialUser = "User";

// A text in double quotes, escaped, as the debug forms show texts.
std::string debug_quoted(std::string_view text) { return quoted(text); }

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // An unset variable, or one that is not valid text, falls back to the build's default;
  // a set but empty one is taken as it is.
  if (value == nullptr || !utf8::valid(value)) return std::string(fallback);
  return value;
}

// ---- reading the service's JSON records ----

template <class In>
Result<SessionTokenInfo> read_session_token_info_in(In& in) {
  // Each row writes through a reference into the local `info`, so the record is filled in place
  // and is returned only if the whole read succeeded. `iat` and `exp` are unsigned and marked as
  // required like the rest.
  SessionTokenInfo info;
  auto& properties = info.properties;
  auto st = read_record<In>(
      in, "SessionTokenInfo",
      {{"type", true, [&](In& v) { return assign(info.type, v.string()); }},
       {"properties", true,
        [&](In& v) {
          return read_record<In>(
              v, "SessionTokenInfoProperties",
              {{"id", true, [&](In& p) { return assign(properties.id, p.string()); }},
               {"permissions", true, [&](In& p) { return assign_strings(properties.permissions, p); }}});
        }},
       {"iat", true, [&](In& v) { return assign(info.iat, v.template integer<std::uint64_t>("u64")); }},
       {"exp", true, [&](In& v) { return assign(info.exp, v.template integer<std::uint64_t>("u64")); }}});
  if (!st) return fail(std::move(st.error()));
  return info;
}

Result<SessionTokenInfo> read_session_token_info(std::string_view text) {
  return read_text<SessionTokenInfo>(text, read_session_token_info_in<TextIn>);
}

template <class In>
Result<std::string> read_auth_response_in(In& in) {
  auto shape = in.shape();
  if (!shape) return fail(std::move(shape.error()));
  if (*shape == Shape::other) {
    // A bare JSON string in place of the answer may be a token: it is named without its text.
    auto value = in.any();
    if (!value) return fail(std::move(value.error()));
    const std::string found = value->is_string() ? "string" : unexpected_text(*value);
    return fail(in.error(invalid_type_described(found, "struct AuthResponse")));
  }
  std::string token;
  auto st = read_record<In>(in, "AuthResponse", {{"token", true, [&](In& v) { return assign(token, v.string()); }}});
  if (!st) return fail(std::move(st.error()));
  return token;
}

}  // namespace

Result<std::string> read_auth_response(std::string_view body) {
  return read_text<std::string>(body, read_auth_response_in<TextIn>);
}

// ---- names and debug forms ----

std::string_view written(AuthProvider provider) {
  // The result is also a path segment: UserAuth::connect builds `/auth/twitch/authorize` from it,
  // and `None` gives `/auth/-/authorize`.
  switch (provider) {
    case AuthProvider::Twitch: return "twitch";
    case AuthProvider::None: break;
  }
  return "-";
}

std::string debug_form(const SessionTokenInfo& info) {
  std::string permissions;
  for (const auto& p : info.properties.permissions) {
    if (!permissions.empty()) permissions += ", ";
    permissions += debug_quoted(p);
  }
  return fmt::format(
      "SessionTokenInfo {{ type: {}, properties: SessionTokenInfoProperties {{ id: {}, permissions: [{}] }}, iat: {}, "
      "exp: {} }}",
      debug_quoted(info.type), debug_quoted(info.properties.id), permissions, info.iat, info.exp);
}

std::string debug_form(const ServiceApiError& error) {
  switch (error.kind) {
    case ServiceApiError::Kind::Request: return fmt::format("Request({})", error.text);
    case ServiceApiError::Kind::StatusCode: return fmt::format("StatusCode({})", error.status);
    case ServiceApiError::Kind::Json: return fmt::format("JSON({})", error.text);
    case ServiceApiError::Kind::Jwt: return fmt::format("JWT({})", error.text);
    // The text here is the token type the service sent, so it is quoted and escaped; the other
    // texts are error messages and go in as they are.
    case ServiceApiError::Kind::AuthType: return fmt::format("AuthType({})", debug_quoted(error.text));
    case ServiceApiError::Kind::Browser: return fmt::format("Browser({})", error.text);
  }
  return {};
}

// ---- the client ----

ServiceResult<SessionTokenInfo> decode_session_token(std::string_view token) {
  return decode_session_token(token, unix_now());
}

ServiceResult<SessionTokenInfo> decode_session_token(std::string_view token, std::int64_t now) {
  // Unlike decode_qe_token, this requires an expiry to be present. With 60 seconds of leeway, a
  // token whose `exp` is 1000 still passes at a `now` of 1030. Taking `now` as an argument lets a
  // caller choose the moment to check against.
  JwtSettings settings;
  settings.validate_exp = true;
  settings.leeway_seconds = 60;
  settings.require_exp = true;
  settings.reject_audience = true;
  auto info = jwt_decode_payload(token, settings, read_session_token_info, now);
  if (!info) return tl::unexpected(ServiceApiError::jwt(std::move(info.error())));
  return std::move(*info);
}

namespace {

// A debug form as a line shows it: the service's texts in it are cut like any text from outside.
template <class T>
std::string line_form(const T& value) {
  return cut_for_line(debug_form(value), kLineQuoteChars);
}

struct IssuedToken {
  std::string token;
  SessionTokenInfo info;
};

// One call of the service's authorisation API: a POST without a body, the credential as a
// bearer token, and an answer {"token": "..."} whose token must decode.
ServiceResult<IssuedToken> service_request(HttpClient& http, const std::string& url, std::string_view credential) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"authorization", fmt::format("Bearer {}", credential)}, {"content-type", "application/json"}};
  auto answer = http.request_blocking(request);
  if (!answer) return tl::unexpected(ServiceApiError::request(std::move(answer.error())));
  // The order of checks decides the error kind. The status is tested ahead of the body, so a 401
  // stays a StatusCode even when its body could not be read, as the polling in UserAuth::connect
  // needs. A body that fails to arrive or to parse is a Request error, and a token that does not
  // decode is a Jwt error.
  if (!answer->success())
    return tl::unexpected(ServiceApiError::status_code(static_cast<std::uint16_t>(answer->status)));
  if (answer->body_error) return tl::unexpected(ServiceApiError::request(*answer->body_error));
  auto token = read_auth_response(answer->body);
  if (!token)
    return tl::unexpected(ServiceApiError::request(fmt::format("error decoding response body: {}", token.error())));
  auto info = decode_session_token(*token);
  if (!info) return tl::unexpected(std::move(info.error()));
  return IssuedToken{std::move(*token), std::move(*info)};
}

}  // namespace

ServiceResult<std::string> ApiKeyAuth::connect(HttpClient& http) {
  print_line(fmt::format("url: {}", api_url_));
  auto issued = service_request(http, api_url_ + "/auth/apikey/authorize", api_key_);
  if (!issued) return tl::unexpected(std::move(issued.error()));
  print_line(fmt::format("token_info: {}", line_form(issued->info)));
  // Copied here because the return below moves the token out. The members change only after a
  // successful request, so a failure leaves them as they were.
  token_ = issued->token;
  token_info_ = std::move(issued->info);
  return std::move(issued->token);
}

// Trades the bearer for a first token, opens the browser with the id from that token, then polls
// with the latest token until its type is `user`. It blocks the calling thread throughout, so the
// caller waits as long as the user takes.
ServiceResult<std::string> UserAuth::connect(HttpClient& http) {
  print_line(fmt::format("url: {}", api_url_));
  auto issued = service_request(http, api_url_ + "/auth/sign-in/authorize", bearer_);
  if (!issued) return tl::unexpected(std::move(issued.error()));
  std::string token = std::move(issued->token);
  SessionTokenInfo info = std::move(issued->info);
  print_line(fmt::format("token_info: {}", line_form(info)));

  // The id goes into the URL as the service gave it; the browser is started without a
  // shell, so whatever the id holds cannot run a command.
  const std::string browser_url =
      fmt::format("{}/auth/{}/authorize?id={}", api_url_, written(provider_), info.properties.id);
  print_line(fmt::format("url: {}", quote_for_line(browser_url, kLineQuoteChars)));
  if (auto opened = open_url_in_browser(browser_url); !opened) {
    return tl::unexpected(
        ServiceApiError::browser(fmt::format("Failed to open URL in user's browser: {}", opened.error())));
  }

  const std::string poll_url = fmt::format("{}/auth/{}/token", api_url_, written(provider_));
  for (;;) {
    // The first token is looked at here too, before any waiting: `user` ends the sign-in,
    // `sign-in` means go on, and another type is an AuthType error.
    if (info.type == "user") {
      token_ = token;
      token_info_ = std::move(info);
      return token;
    }
    if (info.type != "sign-in") return tl::unexpected(ServiceApiError::auth_type(std::move(info.type)));
    // The user signs in at their own pace: the service answers 401 until then, and we poll
    // without a limit.
    std::this_thread::sleep_for(poll_interval_);
    auto polled = service_request(http, poll_url, token);
    if (!polled) {
      // Only a 401 means that the user is not done. `token` and `info` keep their values then, so
      // the next round polls with the same credential; another failure ends the sign-in.
      if (polled.error().kind == ServiceApiError::Kind::StatusCode && polled.error().status == 401) {
        print_line("Polling waiting for sing-in success");
        continue;
      }
      return tl::unexpected(std::move(polled.error()));
    }
    token = std::move(polled->token);
    info = std::move(polled->info);
    print_line(fmt::format("token_info: {}", line_form(info)));
  }
}

ServiceClient::ServiceClient(ServiceClientSettings settings) : settings_(settings) {
  api_url_ = env_or("NORVU_API_URL", PELLIX_API_URL);
  method_ = std::make_unique<ApiKeyAuth>(api_url_, settings_.api_key);
  HttpSettings http_settings;
  http_settings.total_timeout = settings_.request_timeout;
  // A transfer handle that cannot be had fails each request, as a Request error.
  http_ = std::make_unique<HttpClient>(http_settings);
  socket_url_ = env_or("NORVU_SOCKET_URL", PELLIX_SOCKET_URL);
}

ServiceClient::~ServiceClient() = default;

void ServiceClient::connect() {
  auto token = method_->connect(*http_);
  if (token) {
    token_ = std::move(*token);
    print_line("Connect success");
    return;
  }
  // Drops the earlier token as well. sign_in relies on this: it calls connect() with a token still
  // set and then tests token_ to learn whether the attempt worked.
  token_.reset();
  print_line(fmt::format("Connect error; {}", line_form(token.error())));
}

void ServiceClient::sign_in(AuthProvider provider) {
  if (!token_) {
    print_line("Not connected, cannot sign in.");
    return;
  }
  // The current token is handed over as the bearer before connect() replaces it. The new method
  // stays in place even if the sign-in fails; clear_token brings the API-key method back.
  method_ = std::make_unique<UserAuth>(*token_, api_url_, provider, settings_.poll_interval);
  connect();
  if (!token_) {
    print_line("No token to store.");
    return;
  }
  // A sign-in whose token cannot be kept ends without a token, as if it had failed.
  auto entry = CredentialEntry::open(std::string(kCredentialService), std::string(kCredentialUser));
  if (!entry) {
    print_line(fmt::format("Could not access credential storage: {}", entry.error().description));
    token_.reset();
    return;
  }
  if (auto written_entry = entry->write(*token_); !written_entry) {
    print_line(fmt::format("Could not store token: {}", written_entry.error().description));
    token_.reset();
  }
}

void ServiceClient::clear_token() {
  auto entry = CredentialEntry::open(std::string(kCredentialService), std::string(kCredentialUser));
  if (!entry) {
    print_line(fmt::format("Clear error; {}", entry.error().description));
  } else if (auto removed = entry->remove(); !removed && removed.error().kind != CredentialErrorKind::NoEntry) {
    print_line(fmt::format("Clear error; {}", removed.error().description));
  }
  // Done whatever the store answered, so the client forgets its token even when the entry could
  // not be removed. With the API-key method back, the next connect() starts afresh.
  token_.reset();
  method_ = std::make_unique<ApiKeyAuth>(api_url_, settings_.api_key);
}

void ServiceClient::retrieve_token() {
  auto entry = CredentialEntry::open(std::string(kCredentialService), std::string(kCredentialUser));
  if (!entry) {
    print_line(fmt::format("Retrieve error; {}", entry.error().description));
    return;
  }
  auto stored = entry->read();
  if (!stored) {
    print_line(fmt::format("Retrieve error; {}", stored.error().description));
    return;
  }
  // The stored token passes the same decoding as a fresh one, so one that has expired in the
  // meantime is turned down. The early returns in this method leave token_ and method_ unchanged,
  // and the entry stays in the store.
  auto info = decode_session_token(*stored);
  if (!info) {
    print_line(fmt::format("Retrieve error; {}", line_form(info.error())));
    return;
  }
  print_line(fmt::format("token_info: {}", line_form(*info)));
  if (info->type != "user") {
    print_line("Retrieve error; expected user token");
    return;
  }
  token_ = std::move(*stored);
  method_ = std::make_unique<UserAuth>(std::string(), api_url_, AuthProvider::None, settings_.poll_interval);
}

}  // namespace pellix
