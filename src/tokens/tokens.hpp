#pragma once
// The QE token records, their one JSON writer and their readers; the QE token's entry in the
// credential store; and the token's decoding, permission rule and extraction from a page.
//
// Readers come in two kinds with the same rules and messages: the value kind reads a JSON
// value the IPC layer already parsed (members visited in ascending key order, no
// positions); the text kind streams JSON text (members in text order, duplicates refused,
// every message ending " at line {} column {}").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/result.hpp"

namespace pellix {

struct TokenPayload {
  std::string id;
  std::string layoutId;
  std::vector<std::string> permissions;
  bool operator==(const TokenPayload&) const = default;
};

struct QeTokenUser {
  std::string type;
  TokenPayload properties;
  bool operator==(const QeTokenUser&) const = default;
};

struct TokenResponse {
  std::string token;
  QeTokenUser payload;
  std::optional<std::string> socket_url;
  bool operator==(const TokenResponse&) const = default;
};

// ---- writing: members in declared order, "socket_url" always present (null when absent) ----
boost::json::value token_response_json(const TokenResponse& response);
boost::json::value qe_token_user_json(const QeTokenUser& user);
boost::json::value token_payload_json(const TokenPayload& payload);
std::string write_token_response(const TokenResponse& response);

// ---- reading ----
Result<TokenResponse> read_token_response(const boost::json::value& value);
Result<QeTokenUser> read_qe_token_user(const boost::json::value& value);
Result<TokenPayload> read_token_payload(const boost::json::value& value);
Result<TokenResponse> read_token_response_text(std::string_view text);
Result<QeTokenUser> read_qe_token_user_text(std::string_view text);
Result<TokenPayload> read_token_payload_text(std::string_view text);

// ---- the QE token's credential entry (service "NorvuPellix", user "QeToken") ----
// Synchronous calls to the credential store: from a coroutine, go through run_credential_call().
Status save_qe_token(const TokenResponse& response);
// "Failed to retrieve token: {}" around the step that failed.
Result<TokenResponse> retrieve_qe_token();
// "Failed to clear token: {}"; nothing stored counts as cleared.
Status clear_qe_token();
// The body of the IPC command: "Failed to store token: {}" around save_qe_token's text.
Status store_qe_token(const TokenResponse& response);

// ---- the token itself ----
inline constexpr std::string_view kRequiredPermission = "layoutDestination";
inline constexpr std::string_view kMissingPermission =
    "This token does not have the required 'layoutDestination' permission";

// The claims of a QE token, or "JWT decode error: {}". The signature is not checked.
Result<QeTokenUser> decode_qe_token(std::string_view token);
// True when the permissions hold "layoutDestination" exactly.
bool has_required_permission(const QeTokenUser& user);
// The first token-looking member value in a text, or "Token not found".
Result<std::string> extract_token(std::string_view text);
// The body of the IPC command: trims, decodes, checks, stores (socket URL none) and answers.
Result<TokenResponse> parse_token_direct(std::string_view token);

}  // namespace pellix
