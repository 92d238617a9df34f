#pragma once
// JSON Web Token payload decoding without a key: the signature is never checked, so the
// claims are only as trustworthy as the channel the token came from. The decoder checks the
// shape (three dot-separated parts, strict URL-safe Base64 without padding, a JSON header
// naming a known algorithm), lets the caller read the claims into its own record, and then
// applies the time and audience rules of the settings.
//
// Failure descriptions (callers wrap them, e.g. "JWT decode error: {}"): "InvalidToken",
// "Base64 error: {}", "JSON error: {}", "ExpiredSignature", "InvalidAudience",
// "Missing required claim: {}". None of them holds any part of the token.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace pellix {

struct JwtSettings {
  // "exp" is checked when it is a non-negative integer: expired when exp < now - leeway.
  bool validate_exp = true;
  std::int64_t leeway_seconds = 60;
  // When set, a missing (or non-integer) "exp" fails with "Missing required claim: exp".
  bool require_exp = false;
  // No audience is accepted: a claims "aud" that is a text or a list of texts fails.
  bool reject_audience = true;
};

// Seconds since 1970-01-01 00:00 UTC from the system clock.
std::int64_t unix_now();

// Strict URL-safe Base64 without padding ("-" and "_", no "=", no stray bits).
Result<std::string> base64url_decode(std::string_view text);

// Splits the token, decodes and checks the header, and answers the claims part's JSON bytes.
Result<std::string> jwt_claims_text(std::string_view token);

// The time and audience rules of `settings`, applied to the claims' JSON text.
Status jwt_check_claims(std::string_view claims_json, const JwtSettings& settings, std::int64_t now);

// The whole decoding: header, claims read by `read_claims` (a callable taking the claims'
// JSON text and answering Result<T> with a reader message), then the rules of `settings`.
// A reader message comes back as "JSON error: {}".
template <class ReadClaims>
auto jwt_decode_payload(std::string_view token, const JwtSettings& settings, ReadClaims&& read_claims,
                        std::int64_t now = unix_now()) -> decltype(read_claims(std::string_view{})) {
  auto claims_text = jwt_claims_text(token);
  if (!claims_text) return fail(std::move(claims_text.error()));
  auto claims = read_claims(std::string_view(*claims_text));
  if (!claims) return fail("JSON error: " + claims.error());
  if (auto checked = jwt_check_claims(*claims_text, settings, now); !checked) return fail(std::move(checked.error()));
  return claims;
}

}  // namespace pellix
