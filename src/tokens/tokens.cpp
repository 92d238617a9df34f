/*
 * Turns the QE token records into JSON and back, keeps one TokenResponse in the credential store,
 * and takes a token from raw text to a checked record. Each record has one reader template,
 * instantiated for parsed values and for text, and the readers nest: response, then user, then
 * payload. The text reader serves twice: for the claims inside a token and for the stored entry. A
 * pasted token is decoded and its permission checked before anything is saved, and a later
 * retrieval parses the saved JSON without decoding the token again.
 */
#include "tokens/tokens.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/codec/jwt.hpp"
#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/system/credential_store.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/unicode_space.hpp"

namespace pellix {

namespace json = boost::json;

// ---- writing ----

json::value token_payload_json(const TokenPayload& payload) {
  json::array permissions;
  for (const auto& p : payload.permissions) permissions.emplace_back(p);
  json::object out;
  // A Boost.JSON object keeps insertion order, so the order of these assignments is the order of
  // the members in the output.
  out["id"] = payload.id;
  out["layoutId"] = payload.layoutId;
  out["permissions"] = std::move(permissions);
  return out;
}

json::value qe_token_user_json(const QeTokenUser& user) {
  json::object out;
  out["type"] = user.type;
  out["properties"] = token_payload_json(user.properties);
  return out;
}

json::value token_response_json(const TokenResponse& response) {
  json::object out;
  out["token"] = response.token;
  out["payload"] = qe_token_user_json(response.payload);
  if (response.socket_url) out["socket_url"] = *response.socket_url;
  else out["socket_url"] = nullptr;
  return out;
}

std::string write_token_response(const TokenResponse& response) { return json_write(token_response_json(response)); }

// ---- reading: one reader per record, written once for both kinds ----

namespace {

// `In` is ValueIn or TextIn. Each table row gives a member's name, a flag that is true for
// everything but the optional `socket_url`, and a setter that writes straight into the local
// record. On failure the half-filled record is dropped and only the error leaves.
template <class In>
Result<TokenPayload> read_payload(In& in) {
  TokenPayload payload;
  auto st = read_record<In>(in, "TokenPayload",
                            {{"id", true, [&](In& v) { return assign(payload.id, v.string()); }},
                             {"layoutId", true, [&](In& v) { return assign(payload.layoutId, v.string()); }},
                             {"permissions", true, [&](In& v) { return assign_strings(payload.permissions, v); }}});
  if (!st) return fail(std::move(st.error()));
  return payload;
}

template <class In>
Result<QeTokenUser> read_user(In& in) {
  QeTokenUser user;
  auto st = read_record<In>(in, "QeTokenUser",
                            {{"type", true, [&](In& v) { return assign(user.type, v.string()); }},
                             {"properties", true, [&](In& v) { return assign(user.properties, read_payload(v)); }}});
  if (!st) return fail(std::move(st.error()));
  return user;
}

template <class In>
Result<TokenResponse> read_response(In& in) {
  TokenResponse response;
  auto st = read_record<In>(in, "TokenResponse",
                            {{"token", true, [&](In& v) { return assign(response.token, v.string()); }},
                             {"payload", true, [&](In& v) { return assign(response.payload, read_user(v)); }},
                             {"socket_url", false, [&](In& v) { return assign_optional_string(response.socket_url, v); }}});
  if (!st) return fail(std::move(st.error()));
  return response;
}

}  // namespace

Result<TokenPayload> read_token_payload(const json::value& value) {
  ValueIn in(value);
  return read_payload(in);
}
Result<QeTokenUser> read_qe_token_user(const json::value& value) {
  ValueIn in(value);
  return read_user(in);
}
Result<TokenResponse> read_token_response(const json::value& value) {
  ValueIn in(value);
  return read_response(in);
}

// The text kind passes the same template, instantiated for TextIn, to read_text as a function; a
// member added to a template therefore reaches both kinds.
Result<TokenResponse> read_token_response_text(std::string_view text) {
  return read_text<TokenResponse>(text, read_response<TextIn>);
}
Result<QeTokenUser> read_qe_token_user_text(std::string_view text) {
  return read_text<QeTokenUser>(text, read_user<TextIn>);
}
Result<TokenPayload> read_token_payload_text(std::string_view text) {
  return read_text<TokenPayload>(text, read_payload<TextIn>);
}

// ---- the credential entry ----

namespace {

// Save, retrieve and clear find the entry by this pair. Changing either string leaves entries that
// were already saved out of reach.
constexpr const char* kService = "NorvuPellix";
constexpr const char* kUser = "QeToken";

}  // namespace

// These messages carry no "Failed to store token" prefix because the callers add it; adding it
// here too would double it.
Status save_qe_token(const TokenResponse& response) {
  auto entry = CredentialEntry::open(kService, kUser);
  if (!entry) return fail("Could not access credential storage: " + entry.error().description);
  // The writer cannot fail, so there is no serialisation error to report.
  const std::string text = write_token_response(response);
  if (auto written = entry->write(text); !written) return fail("Could not store token: " + written.error().description);
  return {};
}

// Unlike clearing, retrieval treats a missing entry as a failure. Each step has its own wording
// after the common prefix, which tells a store that cannot be opened from an unreadable entry and
// from text that no longer parses.
Result<TokenResponse> retrieve_qe_token() {
  auto entry = CredentialEntry::open(kService, kUser);
  if (!entry) return fail("Failed to retrieve token: Could not access credential storage: " + entry.error().description);
  auto stored = entry->read();
  if (!stored) return fail("Failed to retrieve token: Could not retrieve token: " + stored.error().description);
  auto response = read_token_response_text(*stored);
  if (!response) return fail("Failed to retrieve token: Failed to parse stored token: " + response.error());
  return response;
}

Status clear_qe_token() {
  auto entry = CredentialEntry::open(kService, kUser);
  if (!entry) return fail("Failed to clear token: Could not access credential storage: " + entry.error().description);
  auto removed = entry->remove();
  // Clearing twice in a row succeeds both times, since only errors other than NoEntry are
  // reported.
  if (!removed && removed.error().kind != CredentialErrorKind::NoEntry)
    return fail("Failed to clear token: Could not clear token: " + removed.error().description);
  return {};
}

Status store_qe_token(const TokenResponse& response) {
  if (auto saved = save_qe_token(response); !saved) return fail("Failed to store token: " + saved.error());
  return {};
}

// ---- the token ----

Result<QeTokenUser> decode_qe_token(std::string_view token) {
  // A token without "exp" is accepted, but one that has it is held to it with a minute's grace: an
  // "exp" of 1000 still passes at 1050. The claims go through the text reader, so they must also
  // fit the QeTokenUser record.
  JwtSettings settings;
  settings.validate_exp = true;
  settings.leeway_seconds = 60;
  settings.require_exp = false;
  settings.reject_audience = true;
  auto user = jwt_decode_payload(token, settings, read_qe_token_user_text);
  if (!user) return fail("JWT decode error: " + user.error());
  return user;
}

bool has_required_permission(const QeTokenUser& user) {
  const auto& permissions = user.properties.permissions;
  return std::find(permissions.begin(), permissions.end(), kRequiredPermission) != permissions.end();
}

// The pattern wants `token`, a colon and a quoted run of three dot-separated base64url parts:
// `"token":"aa.bb.cc"` yields `aa.bb.cc`, while `token = "aa.bb.cc"` does not match. Only the
// first match is taken; if it later fails to decode, no other is tried.
Result<std::string> extract_token(std::string_view text) {
  // Compiled once; RE2 matches from several threads at once.
  static const Result<Regex> pattern = Regex::compile(
      R"(token["']?\s*:\s*["']([A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)["']?)");
  if (!pattern) return fail("Regex error: " + pattern.error());
  auto match = pattern->find(text);
  if (!match) return fail("Token not found");
  auto token = match->group(1);
  if (!token) return fail("Token capture group not found");
  return std::string(*token);
}

// The trimmed text is what gets decoded, stored and answered, so blanks around a pasted token
// never reach the store. A failed save fails the whole call, even though the token itself was
// good.
Result<TokenResponse> parse_token_direct(std::string_view token) {
  const std::string_view trimmed = trim_unicode_space(token);
  auto user = decode_qe_token(trimmed);
  if (!user) return fail("Invalid token format: " + user.error());
  if (!has_required_permission(*user)) return fail(std::string(kMissingPermission));
  // `user` is moved from here, so the permission check has to come before this line.
  TokenResponse response{std::string(trimmed), std::move(*user), std::nullopt};
  if (auto saved = save_qe_token(response); !saved) return fail("Failed to store token: " + saved.error());
  return response;
}

}  // namespace pellix
