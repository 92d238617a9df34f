/*
 * Takes the claims out of a token and applies time and audience rules to them, without looking at
 * the signature. jwt_claims_text() splits the token, decodes the header and checks its members,
 * and only then decodes the claims. jwt_check_claims() parses that claims text by itself, so its
 * rules don't depend on which members a caller's reader picked. The two share no state;
 * jwt_decode_payload() runs the caller's reader between them.
 */
#include "platform/codec/jwt.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <fmt/format.h>

#include "platform/json/json_reader.hpp"

namespace pellix {

namespace json = boost::json;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

constexpr std::array<std::int8_t, 256> make_url_alphabet() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet; '=' is among them, so padded text is refused.
  for (auto& entry : table) entry = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kUrlAlphabet = make_url_alphabet();

constexpr std::string_view kAlgorithms[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                            "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

// The registered members that carry a type; any other member is ignored.
Status optional_text(TextIn& in) {
  // A null is accepted like an absent member; otherwise the value must be a string, whose content
  // is dropped since only its type matters.
  auto is_null = in.null();
  if (!is_null) return fail(std::move(is_null.error()));
  if (*is_null) return {};
  auto text = in.string();
  if (!text) return fail(std::move(text.error()));
  return {};
}

Status optional_texts(TextIn& in) {
  auto is_null = in.null();
  if (!is_null) return fail(std::move(is_null.error()));
  if (*is_null) return {};
  return in.sequence([](TextIn& item) -> Status {
    auto text = item.string();
    if (!text) return fail(std::move(text.error()));
    return {};
  });
}

// Accepts null, or an object whatever its members are. The shape is asked first because an object
// is consumed by any(), while the other cases go on to the null test.
Status optional_key(TextIn& in) {
  auto shape = in.shape();
  if (!shape) return fail(std::move(shape.error()));
  if (*shape == Shape::object) {
    auto key = in.any();
    if (!key) return fail(std::move(key.error()));
    return {};
  }
  auto is_null = in.null();
  if (!is_null) return fail(std::move(is_null.error()));
  if (*is_null) return {};
  return fail(in.invalid_type("struct Jwk"));
}

Status read_algorithm(TextIn& in) {
  auto name = in.string();
  if (!name) return fail(std::move(name.error()));
  if (std::find(std::begin(kAlgorithms), std::end(kAlgorithms), *name) != std::end(kAlgorithms)) return {};
  return fail(in.error(unknown_variant(*name, {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384",
                                               "RS512", "PS256", "PS384", "PS512", "EdDSA"})));
}

Status check_header(std::string_view header_json) {
  // The bool carries nothing: the code below looks only at success or the error.
  auto header = read_text<bool>(header_json, [](TextIn& in) -> Result<bool> {
    auto st = read_record<TextIn>(in, "Header",
                                  {{"typ", false, optional_text},
                                   {"alg", true, read_algorithm},
                                   {"cty", false, optional_text},
                                   {"jku", false, optional_text},
                                   {"jwk", false, optional_key},
                                   {"kid", false, optional_text},
                                   {"x5u", false, optional_text},
                                   {"x5c", false, optional_texts},
                                   {"x5t", false, optional_text},
                                   {"x5t#S256", false, optional_text}});
    if (!st) return fail(std::move(st.error()));
    return true;
  });
  if (!header) return fail("JSON error: " + header.error());
  return {};
}

}  // namespace

Result<std::string> base64url_decode(std::string_view text) {
  std::string out;
  // Enough for the longest tail: 7 symbols give 3 + 2 = 5 bytes.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int8_t v = kUrlAlphabet[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(fmt::format("invalid symbol at offset {}", i));
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  // A final group of 2 or 3 symbols carries 1 or 2 bytes; its unused low bits must be zero,
  // so every byte string has exactly one encoding.
  if (count == 1) return fail("invalid input length");
  if (count == 2) {
    if (bits & 0x0F) return fail(fmt::format("invalid last symbol at offset {}", text.size() - 1));
    out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  } else if (count == 3) {
    // Three symbols hold 18 bits, 16 of them data: "Zm8" gives 104892, whose low two bits are
    // zero; shifted by 10 and by 2 it yields the bytes 102 and 111.
    if (bits & 0x03) return fail(fmt::format("invalid last symbol at offset {}", text.size() - 1));
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return out;
}

Result<std::string> jwt_claims_text(std::string_view token) {
  // Split from the right: signature, then claims; a token with more than two dots keeps
  // the extra dots in its header part, which then fails to decode.
  const auto last = token.rfind('.');
  // For "h.c.s" the last dot is at 3, which leaves "h.c" to split again at 1. What follows the
  // last dot is not looked at, so it may be empty.
  if (last == std::string_view::npos) return fail("InvalidToken");
  const std::string_view message = token.substr(0, last);
  const auto middle = message.rfind('.');
  if (middle == std::string_view::npos) return fail("InvalidToken");
  auto header = base64url_decode(message.substr(0, middle));
  if (!header) return fail("Base64 error: " + header.error());
  // The header is checked before the claims are decoded, so a token bad in both reports the
  // header.
  if (auto ok = check_header(*header); !ok) return fail(std::move(ok.error()));
  auto claims = base64url_decode(message.substr(middle + 1));
  if (!claims) return fail("Base64 error: " + claims.error());
  return claims;
}

Status jwt_check_claims(std::string_view claims_json, const JwtSettings& settings, std::int64_t now) {
  boost::system::error_code ec;
  json::value claims = json::parse(claims_json, ec, {}, json_parse_options());
  if (ec) return fail("JSON error: " + ec.message());
  // Claims that are not an object have no members: the audience rule is skipped and exp counts as
  // missing.
  const json::object* members = claims.if_object();
  const json::value* exp = members ? members->if_contains("exp") : nullptr;

  // Only a non-negative integer counts as an expiry; any other "exp" is not examined.
  std::optional<std::uint64_t> expiry;
  // The parser stores an integer as int64 when it fits and as uint64 beyond that, so both are
  // read. A value such as 1.5 or "12" leaves expiry empty, just like no exp at all.
  if (exp && exp->is_uint64()) expiry = exp->get_uint64();
  if (exp && exp->is_int64() && exp->get_int64() >= 0) expiry = static_cast<std::uint64_t>(exp->get_int64());

  if (settings.require_exp && !expiry) return fail("Missing required claim: exp");
  if (settings.validate_exp && expiry) {
    // With now at 1000 and a leeway of 60 the limit is 940: exp 939 is expired, 940 still passes.
    const std::int64_t limit = now - settings.leeway_seconds;
    // A limit of zero or less can't expire a non-negative exp; without this test a negative one
    // would turn into a huge unsigned number and expire nearly everything.
    if (limit > 0 && *expiry < static_cast<std::uint64_t>(limit)) return fail("ExpiredSignature");
  }

  if (settings.reject_audience && members) {
    if (const json::value* aud = members->if_contains("aud")) {
      const bool text = aud->is_string();
      // all_of() holds for an empty list, so an empty "aud" array fails as well, while a number or
      // a list with a non-string in it passes.
      const bool texts = aud->is_array() && std::all_of(aud->get_array().begin(), aud->get_array().end(),
                                                        [](const json::value& v) { return v.is_string(); });
      if (text || texts) return fail("InvalidAudience");
    }
  }
  return {};
}

}  // namespace pellix
