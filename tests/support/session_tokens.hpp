#pragma once
// Session tokens made by tests, with the claims the layout service issues; the token itself
// is made by make_token (support/test_tokens.hpp).
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace pellix::testing {

std::string make_jwt(const boost::json::object& claims);

// Claims the layout service issues: type, properties {id, permissions}, iat and exp.
boost::json::object session_claims(std::string_view type, std::string_view id, std::int64_t exp);
std::string make_session_token(std::string_view type, std::string_view id, std::int64_t exp);

}  // namespace pellix::testing
