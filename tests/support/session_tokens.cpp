/*
 * Builds session tokens in two steps: the claims as a JSON object, then their serialized text
 * signed over to test::make_token().
 */
#include "support/session_tokens.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "support/test_tokens.hpp"

namespace pellix::testing {

std::string make_jwt(const boost::json::object& claims) { return test::make_token(boost::json::serialize(claims)); }

// The issue time is derived from the expiry, an hour before it: exp 10000 gives iat 6400.
boost::json::object session_claims(std::string_view type, std::string_view id, std::int64_t exp) {
  return boost::json::object{
      {"type", type},
      {"properties", boost::json::object{{"id", id}, {"permissions", boost::json::array{"read", "write"}}}},
      {"iat", exp - 3600},
      {"exp", exp},
  };
}

std::string make_session_token(std::string_view type, std::string_view id, std::int64_t exp) {
  return make_jwt(session_claims(type, id, exp));
}

}  // namespace pellix::testing
