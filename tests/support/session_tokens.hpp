#pragma once
// Unsigned session tokens made by tests: a JWT header, the given claims and a dummy
// signature, each part URL-safe Base64 without padding.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace pellix::testing {

std::string base64url(std::string_view bytes);

// The token of the claims text as it stands (so a test can hold duplicate keys).
std::string make_jwt_from_text(std::string_view claims_json, std::string_view header_json = R"({"alg":"HS256","typ":"JWT"})");
std::string make_jwt(const boost::json::object& claims);

// Claims the layout service issues: type, properties {id, permissions}, iat and exp.
boost::json::object session_claims(std::string_view type, std::string_view id, std::int64_t exp);
std::string make_session_token(std::string_view type, std::string_view id, std::int64_t exp);

// Seconds since 1970-01-01 00:00 UTC.
std::int64_t seconds_now();

}  // namespace pellix::testing
