/*
 * Builds unsigned test tokens from plain text: the JSON parts go through the Base64 encoder, and
 * the signature part is appended as given.
 */
#include "support/test_tokens.hpp"

namespace pellix::test {

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours' bits.
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // A leftover of one byte gives two characters ("M" becomes "TQ"), one of two gives three ("Ma"
  // becomes "TWE").
  if (bytes.size() - i == 1) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const std::uint32_t n =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
  }
  return out;
}

std::string make_token(std::string_view claims_json, std::string_view header_json, std::string_view signature) {
  return base64url(header_json) + "." + base64url(claims_json) + "." + std::string(signature);
}

// The arguments are spliced in unescaped, so extra brings its own leading comma: "[]" and ,"exp":5
// end the text with "permissions":[]},"exp":5}.
std::string qe_claims(std::string_view permissions, std::string_view extra, std::string_view layout_id) {
  return std::string(R"({"type":"layout","properties":{"id":"u-1","layoutId":")") + std::string(layout_id) +
         R"(","permissions":)" + std::string(permissions) + "}" + std::string(extra) + "}";
}

}  // namespace pellix::test
