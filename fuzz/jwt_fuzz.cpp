// Token text from outside (a pasted token, a scraped page) through the payload decoder:
// the QE token's settings with its claims reader, and the stricter session settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/codec/jwt.hpp"
#include "tokens/tokens.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pellix::decode_qe_token(text);

  pellix::JwtSettings session;
  session.require_exp = true;
  auto raw = [](std::string_view claims) -> pellix::Result<std::size_t> { return claims.size(); };
  (void)pellix::jwt_decode_payload(text, session, raw, 1'700'000'000);

  (void)pellix::base64url_decode(text);
  (void)pellix::read_token_response_text(text);
  return 0;
}
