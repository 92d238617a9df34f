// The service's answers as they reach the API client: the body of an authorisation answer,
// and a session token whose claims part is the input (and the input taken as a token).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/codec/base64.hpp"
#include "tokens/norvu_api.hpp"

namespace {

std::string base64url(std::string_view bytes) {
  std::string text = pellix::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t now = 1'700'000'000;
  (void)pellix::read_auth_response(input);
  (void)pellix::decode_session_token(input, now);
  const std::string token = base64url(R"({"alg":"HS256"})") + "." + base64url(input) + ".sig";
  auto info = pellix::decode_session_token(token, now);
  if (info) (void)pellix::debug_form(*info);
  else (void)pellix::debug_form(info.error());
  return 0;
}
