/*
 * Checks how a token is taken apart, which claim rules apply and the exact error texts. A token is
 * put together from claims, header and signature texts and then decoded at a fixed time with a
 * reader that accepts any claims, so a refusal there comes from the shape, the header or the claim
 * rules. The last test swaps in a reader that refuses, to pin the order: the reader first, then
 * the claim rules, where expiry is reported ahead of audience.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/codec/jwt.hpp"
#include "support/print_result.hpp"
#include "support/test_tokens.hpp"

namespace pellix {
namespace {

using test::base64url;
using test::make_token;

// Handed to the decoder as the current time, so the expiry cases give the same result whenever
// they run.
constexpr std::int64_t kNow = 1'700'000'000;

// A reader that accepts any claims and hands back their text.
Result<std::string> raw_claims(std::string_view json) { return std::string(json); }

// With the settings left at their defaults a token without exp is accepted; only the case that
// sets require_exp demands it.
Result<std::string> decode(const std::string& token, JwtSettings settings = {}) {
  return jwt_decode_payload(token, settings, raw_claims, kNow);
}

// A last symbol may not carry bits that belong to no byte: "QQ" is 'A' with four zero bits over,
// while R is 17, binary 010001, and leaves a one there. Five symbols cannot occur, because the
// fifth alone holds six bits and no whole byte.
TEST(Base64Url, AcceptsOnlyTheCanonicalUnpaddedForm) {
  struct Case {
    const char* name;
    std::string text;
    Result<std::string> expected;
  } cases[] = {
      {"empty", "", std::string()},
      {"one byte", "QQ", std::string("A")},
      {"two bytes", "QUI", std::string("AB")},
      {"url alphabet", "-_8", std::string("\xFB\xFF", 2)},
      {"stray bits", "QR", fail("invalid last symbol at offset 1")},
      {"lone symbol", "QUJDR", fail("invalid input length")},
      {"padding", "QQ==", fail("invalid symbol at offset 2")},
      {"standard alphabet", "+/8", fail("invalid symbol at offset 0")},
      {"blank", "QU JD", fail("invalid symbol at offset 2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64url_decode(c.text), c.expected);
  }
}

// The signature part may be empty or not even Base64 and the claims still come back, so decoding
// says nothing about its validity. Offsets count within one part: the 16 bytes of the padded
// header take 22 symbols, and the first '=' therefore stands at offset 22. Columns in the JSON
// errors point to the end of the offending token, as 13 does for {"alg":"none".
TEST(JwtDecode, ShapeAndHeaderRules) {
  const std::string claims = R"({"a":1})";
  // Its length is also the offset expected for four parts. The token is split at its last two
  // dots, so the header part becomes this text plus ".x", and that inner dot is the first invalid
  // symbol.
  const std::string good_header = base64url(R"({"alg":"HS256"})");
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: decodes
  } cases[] = {
      {"empty", "", "InvalidToken"},
      {"no dot", "abc", "InvalidToken"},
      {"one dot", "abc.def", "InvalidToken"},
      {"four parts", good_header + ".x." + base64url(claims) + ".sig",
       "Base64 error: invalid symbol at offset " + std::to_string(good_header.size())},
      {"padded header", base64url(R"({"alg":"HS256"}x)") + "==." + base64url(claims) + ".s",
       "Base64 error: invalid symbol at offset 22"},
      {"padded claims", good_header + "." + base64url(R"({"a":12})") + "==.s",
       "Base64 error: invalid symbol at offset 11"},
      {"alg none", make_token(claims, R"({"alg":"none"})"),
       "JSON error: unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, "
       "`RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA` at line 1 column 13"},
      {"no alg", make_token(claims, R"({"typ":"JWT"})"), "JSON error: missing field `alg` at line 1 column 13"},
      {"header not an object", make_token(claims, R"("HS256")"),
       "JSON error: invalid type: string \"HS256\", expected struct Header at line 1 column 7"},
      {"alg twice", make_token(claims, R"({"alg":"HS256","alg":"HS256"})"),
       "JSON error: duplicate field `alg` at line 1 column 20"},
      {"typ not a text", make_token(claims, R"({"alg":"HS256","typ":5})"),
       "JSON error: invalid type: integer `5`, expected a string at line 1 column 22"},
      {"header not JSON", make_token(claims, "{alg"), "JSON error: key must be a string at line 1 column 2"},
      {"empty signature", make_token(claims, R"({"alg":"EdDSA"})", ""), ""},
      {"random signature", make_token(claims, R"({"alg":"RS256","kid":"k1"})", "%%%not-base64"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(*decoded, claims);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

// The leeway is 60 seconds, with the limit itself still accepted: kNow - 60 passes and kNow - 61
// is expired. An exp that is text, negative, a fraction or null is passed over and not treated as
// expired, and the largest unsigned 64-bit value must not wrap to a past time. An audience of text
// or a list of texts is refused under the default settings, even an empty list, while other types
// are ignored. A future nbf has no effect.
TEST(JwtDecode, ExpiryAndAudienceRules) {
  JwtSettings required;
  required.require_exp = true;
  const std::string now = std::to_string(kNow);
  struct Case {
    const char* name;
    std::string claims;
    JwtSettings settings;
    std::string error;
  } cases[] = {
      {"expired within leeway", R"({"exp":)" + std::to_string(kNow - 60) + "}", {}, ""},
      {"expired beyond leeway", R"({"exp":)" + std::to_string(kNow - 61) + "}", {}, "ExpiredSignature"},
      {"future", R"({"exp":)" + std::to_string(kNow + 3600) + "}", {}, ""},
      {"exp as text", R"({"exp":"1"})", {}, ""},
      {"exp negative", R"({"exp":-5})", {}, ""},
      {"exp fraction", R"({"exp":1.5})", {}, ""},
      {"exp null", R"({"exp":null})", {}, ""},
      {"exp absent", R"({})", {}, ""},
      {"exp huge", R"({"exp":18446744073709551615})", {}, ""},
      {"exp required and absent", R"({})", required, "Missing required claim: exp"},
      {"exp required and present", R"({"exp":)" + now + "}", required, ""},
      {"nbf in the future", R"({"nbf":)" + std::to_string(kNow + 100000) + "}", {}, ""},
      {"aud text", R"({"aud":"x"})", {}, "InvalidAudience"},
      {"aud list", R"({"aud":["x"]})", {}, "InvalidAudience"},
      {"aud empty list", R"({"aud":[]})", {}, "InvalidAudience"},
      {"aud number", R"({"aud":5})", {}, ""},
      {"aud mixed list", R"({"aud":["x",1]})", {}, ""},
      {"aud null", R"({"aud":null})", {}, ""},
      {"expiry before audience", R"({"aud":"x","exp":1})", {}, "ExpiredSignature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(make_token(c.claims), c.settings);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

TEST(JwtDecode, ReaderRunsBeforeTheClaimRulesAndItsMessageIsWrapped) {
  // The claims are expired too, so a decoder that applied the claim rules first would answer
  // ExpiredSignature instead of the reader's message.
  auto refuse = [](std::string_view) -> Result<int> { return fail("missing field `type` at line 1 column 2"); };
  auto decoded = jwt_decode_payload(make_token(R"({"exp":1})"), JwtSettings{}, refuse, kNow);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "JSON error: missing field `type` at line 1 column 2");
}

}  // namespace
}  // namespace pellix
