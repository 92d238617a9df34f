/*
 * Signs the program in to a web service over HTTP and keeps the resulting token. ServiceClient
 * holds the current token and one connection method, ApiKeyAuth or UserAuth, and its connect runs
 * that method. Both methods go through service_request, which posts a credential, reads the answer
 * as a strict JSON record and decodes the token's claims. The record reader scans the text for
 * duplicate keys first, then parses it and checks fields against that scan. sign_in needs a token
 * from an earlier connect, swaps in UserAuth and stores the user token in the credential store,
 * from which retrieve_token can take it up again.
 */
#include "norvu_api.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/browser.hpp"
#include "platform/credential_store.hpp"
#include "platform/http_client.hpp"
#include "platform/json_reasons.hpp"
#include "platform/jwt.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace pellix {

namespace json = boost::json;

namespace {

constexpr std::string_view kCredentialService = "NorvuAPI";
constexpr std::string_view kCredentialUser = "User";

// The length is passed explicitly because a string_view need not end in a null character. The
// flush makes each line visible at once even when stdout is a pipe, which matters while a sign-in
// sits waiting between polls.
void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A text in double quotes, escaped, as the debug forms show texts.
std::string debug_quoted(std::string_view text) { return json_reasons::quoted(text); }

// The result is a copy, so it stays valid if the environment changes later.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // An unset variable, or one that is not valid text, falls back to the build's default;
  // a set but empty one is taken as it is.
  if (value == nullptr || !utf8::valid(value)) return std::string(fallback);
  return value;
}

// ---- reading the service's JSON records ----
//
// A record is read from an object by key (other keys ignored, a field's key twice refused) or
// from an array holding exactly its fields in declared order. The values of string fields
// never appear in a refusal text: the text a service sent in place of a record may be a token.

// Where a duplicate key stands: the path of its object (segments joined by \x1f) and the key.
struct DuplicateKey {
  // The outermost object has the empty path. In {"properties":{"id":"a","id":"b"}} the repeated
  // key is noted with path "\x1fproperties" and key "id". RecordFields::path_of must build paths
  // the same way, or the duplicates of nested records would go unmatched.
  std::string object_path;
  std::string key;
};

// Finds every key that occurs twice in one object; the value parser keeps only the last.
class DuplicateKeyScan {
 public:
  // Boost.JSON's basic_parser requires these four limits from its handler. The largest size_t
  // value means that the scan itself sets no practical bound.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<DuplicateKey> duplicates;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return open(false); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) { return open(true); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  // Pieces of a string value are skipped. The closing on_string call counts the value once, so a
  // long string still takes a single array index.
  bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return scalar(); }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    // The parser may deliver one key in several pieces, so they are gathered in key_ until on_key
    // brings the last one. Comparing single pieces would miss or invent duplicates.
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    // A key occurs only inside an object, so there is a frame here. The comparison covers the keys
    // of this object alone; the same key in a sibling or nested object is no duplicate.
    Frame& frame = frames_.back();
    for (const auto& seen : frame.keys) {
      if (seen == key_) {
        duplicates.push_back({frame.path, key_});
        break;
      }
    }
    // The key is added even when it was seen before, so a key that stands three times is noted
    // twice. It then becomes the path segment for the value that follows, and key_ is emptied for
    // the next key.
    frame.keys.push_back(key_);
    frame.segment = std::move(key_);
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(); }
  bool on_null(boost::system::error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    std::string path;
    bool is_object = false;
    std::vector<std::string> keys;
    std::string segment;  // of the value being read inside this frame
    // Index of the next element when the frame is an array. It moves on for scalars and containers
    // alike, so that a nested record's index matches its real position.
    std::size_t next_index = 0;
  };

  // The segment of the value that starts now inside the innermost frame.
  std::string child_segment() {
    if (frames_.empty()) return {};
    Frame& frame = frames_.back();
    if (frame.is_object) return frame.segment;
    // The post-increment makes asking for an array segment count the element, so this must be
    // called exactly once per value.
    return std::to_string(frame.next_index++);
  }
  bool open(bool is_object) {
    // The parent's segment is taken before the new frame is pushed, since child_segment looks at
    // the innermost frame. The separator is added even for an empty key, so an object under the
    // key "" has the path "\x1f" and is not confused with the root.
    std::string path = frames_.empty() ? std::string() : frames_.back().path + '\x1f' + child_segment();
    frames_.push_back(Frame{std::move(path), is_object, {}, {}, 0});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
  bool scalar() {
    // The returned segment is dropped; the call is made for its count. In ["user",{"id":"a"}] the
    // string takes index 0, which gives the object the path "\x1f1".
    child_segment();
    return true;
  }

  std::vector<Frame> frames_;
  std::string key_;
};

// What stands where a record or field was expected; a string is named without its text.
std::string invalid_type(const json::value& v, std::string_view expected) {
  return json_reasons::invalid_type(v.is_string() ? "string" : json_reasons::describe(v), expected);
}

// The fields of a record in declared order, found by key or by position.
class RecordFields {
 public:
  // Checks the whole shape up front, so that at() can find every field without further tests. The
  // result keeps a reference to v and views of the field names, so both must outlive it; the
  // callers here pass a value they hold until they return, and string literals.
  static Result<RecordFields> open(const json::value& v, std::string path, std::string_view name,
                                   std::vector<std::string_view> fields, const std::vector<DuplicateKey>& duplicates) {
    const std::string expecting = fmt::format("struct {}", name);
    if (v.is_array()) {
      const auto& array = v.get_array();
      // The array form must match the field count exactly. For the four fields of
      // SessionTokenInfo, three elements are refused as too short and five as too long, because
      // position is the sole link between element and field.
      if (array.size() < fields.size())
        return fail(
            json_reasons::invalid_length(array.size(), fmt::format("{} with {} elements", expecting, fields.size())));
      if (array.size() > fields.size())
        return fail(json_reasons::invalid_length(array.size(), "fewer elements in array"));
      return RecordFields(v, std::move(path), std::move(fields));
    }
    if (!v.is_object()) return fail(invalid_type(v, expecting));
    // Duplicates are tested before missing fields, so a record with both faults reports the
    // duplicate. A repeated key that is not one of the fields passes, in line with unknown keys
    // being ignored.
    for (const auto& dup : duplicates) {
      if (dup.object_path != path) continue;
      for (auto field : fields) {
        if (dup.key == field) return fail(json_reasons::duplicate_field(field));
      }
    }
    for (auto field : fields) {
      if (!v.get_object().contains(field)) return fail(json_reasons::missing_field(field));
    }
    return RecordFields(v, std::move(path), std::move(fields));
  }

  const json::value& at(std::size_t i) const {
    // Index i means the declared order in both forms: it is the position itself in an array, and
    // picks the key name in an object.
    if (value_.is_array()) return value_.get_array()[i];
    return value_.get_object().at(fields_[i]);
  }
  // The path of field i, for a nested record.
  std::string path_of(std::size_t i) const {
    return path_ + '\x1f' + (value_.is_array() ? std::to_string(i) : std::string(fields_[i]));
  }

 private:
  RecordFields(const json::value& v, std::string path, std::vector<std::string_view> fields)
      : value_(v), path_(std::move(path)), fields_(std::move(fields)) {}
  const json::value& value_;
  std::string path_;
  std::vector<std::string_view> fields_;
};

Result<std::string> read_string(const json::value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::string(v.get_string());
}

Result<std::uint64_t> read_u64(const json::value& v) {
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that range, so an
  // ordinary time such as 1700000000 arrives through the second test. A negative integer gets a
  // text of its own with the number in it; 1.5 is refused as the wrong type.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  if (v.is_int64()) return fail(fmt::format("invalid value: integer `{}`, expected u64", v.get_int64()));
  return fail(invalid_type(v, "u64"));
}

Result<std::vector<std::string>> read_strings(const json::value& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    // The first element that is not a string ends the reading with its error, and no partial list
    // is returned. An empty array gives an empty list.
    auto text = read_string(item);
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Parses a whole JSON text and notes its duplicate keys.
Result<json::value> parse_text(std::string_view text, std::vector<DuplicateKey>& duplicates) {
  boost::system::error_code ec;
  json::basic_parser<DuplicateKeyScan> scan(json::parse_options{});
  // The false says that no more input follows, so a text that breaks off is an error here. The
  // list of duplicates is handed over only after the scan succeeds; on failure the caller's list
  // stays as it was.
  scan.write_some(false, text.data(), text.size(), ec);
  if (ec) return fail(ec.message());
  duplicates = std::move(scan.handler().duplicates);
  // The second pass builds the value. It is needed because the scan keeps no values, and the value
  // alone no longer shows that a key was repeated.
  json::value v = json::parse(text, ec);
  if (ec) return fail(ec.message());
  return v;
}

Result<SessionTokenInfoProperties> read_properties(const json::value& v, std::string path,
                                                   const std::vector<DuplicateKey>& duplicates) {
  auto fields = RecordFields::open(v, std::move(path), "SessionTokenInfoProperties", {"id", "permissions"}, duplicates);
  if (!fields) return fail(fields.error());
  SessionTokenInfoProperties out;
  auto id = read_string(fields->at(0));
  if (!id) return fail(id.error());
  auto permissions = read_strings(fields->at(1));
  if (!permissions) return fail(permissions.error());
  out.id = std::move(*id);
  out.permissions = std::move(*permissions);
  return out;
}

Result<SessionTokenInfo> read_session_token_info(std::string_view text) {
  std::vector<DuplicateKey> duplicates;
  auto v = parse_text(text, duplicates);
  if (!v) return fail(v.error());
  auto fields = RecordFields::open(*v, {}, "SessionTokenInfo", {"type", "properties", "iat", "exp"}, duplicates);
  if (!fields) return fail(fields.error());
  auto type = read_string(fields->at(0));
  if (!type) return fail(type.error());
  // path_of(1) gives the nested record the path under which the scan filed its duplicates:
  // "\x1fproperties" for the object form, "\x1f1" for the array form.
  auto properties = read_properties(fields->at(1), fields->path_of(1), duplicates);
  if (!properties) return fail(properties.error());
  auto iat = read_u64(fields->at(2));
  if (!iat) return fail(iat.error());
  auto exp = read_u64(fields->at(3));
  if (!exp) return fail(exp.error());
  return SessionTokenInfo{std::move(*type), std::move(*properties), *iat, *exp};
}

}  // namespace

// Accepts {"token":"abc"} and, by the positional rule, ["abc"]; both give abc. The token is
// returned as text here, and its claims are checked by the caller.
Result<std::string> read_auth_response(std::string_view body) {
  std::vector<DuplicateKey> duplicates;
  auto v = parse_text(body, duplicates);
  if (!v) return fail(v.error());
  auto fields = RecordFields::open(*v, {}, "AuthResponse", {"token"}, duplicates);
  if (!fields) return fail(fields.error());
  return read_string(fields->at(0));
}

// ---- names and debug forms ----

std::string_view written(AuthProvider provider) {
  switch (provider) {
    case AuthProvider::Twitch: return "twitch";
    // None leaves the switch and shares the "-" below with any value outside the enumerators.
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
  // Doubled braces are fmt's escape for single ones. With permissions a and b, the list part reads
  // permissions: ["a", "b"].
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
    // This text is the token type the service sent, so it is quoted and escaped, unlike the other
    // error texts.
    case ServiceApiError::Kind::AuthType: return fmt::format("AuthType({})", debug_quoted(error.text));
    case ServiceApiError::Kind::Browser: return fmt::format("Browser({})", error.text);
  }
  return {};
}

// ---- the client ----

ServiceResult<SessionTokenInfo> decode_session_token(std::string_view token) {
  return decode_session_token(token, unix_now());
}

// The current time is a parameter, so a caller can decode against a fixed moment; the overload
// above passes the clock. Whatever goes wrong in decoding, including a claim record that
// read_session_token_info refuses, comes back as a Jwt error.
ServiceResult<SessionTokenInfo> decode_session_token(std::string_view token, std::int64_t now) {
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
  // The status is tested before the body, so a 401 is reported as StatusCode even if its body
  // could not be read. The polling in UserAuth::connect depends on this to tell "not yet" from a
  // real failure.
  if (!answer->success())
    return tl::unexpected(ServiceApiError::status_code(static_cast<std::uint16_t>(answer->status)));
  if (answer->body_error) return tl::unexpected(ServiceApiError::request(*answer->body_error));
  auto token = read_auth_response(answer->body);
  // An answer that is not the expected record counts as a Request error, while a token that is
  // well delivered but does not decode keeps the Jwt error from decode_session_token.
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
  print_line(fmt::format("token_info: {}", debug_form(issued->info)));
  // The token is copied here because the return below moves it out. An error returns before this
  // point, so a failed call leaves the previous token_ and token_info_ in place.
  token_ = issued->token;
  token_info_ = std::move(issued->info);
  return std::move(issued->token);
}

// Trades bearer_ for a sign-in token, opens the browser on a page tied to that token's id, then
// polls until the service issues a token of type "user". It blocks the calling thread for the
// whole sign-in.
ServiceResult<std::string> UserAuth::connect(HttpClient& http) {
  print_line(fmt::format("url: {}", api_url_));
  auto issued = service_request(http, api_url_ + "/auth/sign-in/authorize", bearer_);
  if (!issued) return tl::unexpected(std::move(issued.error()));
  std::string token = std::move(issued->token);
  SessionTokenInfo info = std::move(issued->info);
  print_line(fmt::format("token_info: {}", debug_form(info)));

  // The id goes into the URL as the service gave it; the browser is started without a
  // shell, so whatever the id holds cannot run a command.
  const std::string browser_url =
      fmt::format("{}/auth/{}/authorize?id={}", api_url_, written(provider_), info.properties.id);
  print_line(fmt::format("url: {}", browser_url));
  if (auto opened = open_url_in_browser(browser_url); !opened) {
    return tl::unexpected(
        ServiceApiError::browser(fmt::format("Failed to open URL in user's browser: {}", opened.error())));
  }

  const std::string poll_url = fmt::format("{}/auth/{}/token", api_url_, written(provider_));
  for (;;) {
    // The type of the latest token steers the loop: "user" ends it with success, "sign-in" waits
    // and polls again, and anything else is an AuthType error. The members are set only on
    // success.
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
      // Only a 401 means that the user has not finished. token and info are left alone, so the
      // next round sees "sign-in" again and polls with the same credential. Other failures, a lost
      // connection among them, end the sign-in.
      if (polled.error().kind == ServiceApiError::Kind::StatusCode && polled.error().status == 401) {
        print_line("Polling waiting for sing-in success");
        continue;
      }
      return tl::unexpected(std::move(polled.error()));
    }
    // The new token replaces the old as the credential for the next poll, and its info must be
    // replaced with it, since the loop judges the token by info.type.
    token = std::move(polled->token);
    info = std::move(polled->info);
    print_line(fmt::format("token_info: {}", debug_form(info)));
  }
}

ServiceClient::ServiceClient(ServiceClientSettings settings) : settings_(settings) {
  // Set before method_ is built, because the method is given this address. Nothing is sent until
  // connect is called.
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
  // A failed connect drops an earlier token too, so a set token_ means the latest attempt
  // succeeded. sign_in relies on this to see whether its own connect worked.
  token_.reset();
  print_line(fmt::format("Connect error; {}", debug_form(token.error())));
}

void ServiceClient::sign_in(AuthProvider provider) {
  if (!token_) {
    print_line("Not connected, cannot sign in.");
    return;
  }
  // The token from the earlier connect becomes the bearer of the sign-in. Replacing method_ ends
  // the old method, and UserAuth stays in place afterwards, even after a failure, until
  // clear_token or another call replaces it.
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
  // Reached even when the store could not be opened or cleared: the client forgets its token and
  // returns to the API key in any case, ready for a new connect.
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
  // The stored token is decoded like a fresh one. Every early return in this method leaves token_
  // and method_ as they were, so a bad stored entry does not cost the client a token it already
  // has.
  auto info = decode_session_token(*stored);
  if (!info) {
    print_line(fmt::format("Retrieve error; {}", debug_form(info.error())));
    return;
  }
  print_line(fmt::format("token_info: {}", debug_form(*info)));
  if (info->type != "user") {
    print_line("Retrieve error; expected user token");
    return;
  }
  // The stored token is taken up without a request to the service.
  token_ = std::move(*stored);
  method_ = std::make_unique<UserAuth>(std::string(), api_url_, AuthProvider::None, settings_.poll_interval);
}

}  // namespace pellix
