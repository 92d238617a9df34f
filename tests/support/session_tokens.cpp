#include "support/session_tokens.hpp"

#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace pellix::testing {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

std::string make_jwt_from_text(std::string_view claims_json, std::string_view header_json) {
  return base64url(header_json) + "." + base64url(claims_json) + "." + base64url("not-a-signature");
}

std::string make_jwt(const boost::json::object& claims) { return make_jwt_from_text(boost::json::serialize(claims)); }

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

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace pellix::testing
