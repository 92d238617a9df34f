/*
 * Checks the Base64 encoder and decoder against fixed texts, against each other and against input
 * that must be refused. The fixed vectors run both ways and also through the variants that write
 * into a caller's buffer, while the round trip covers lengths that need no, one or two pads.
 * Decoding is strict, so the refusals are compared by their whole message, offset included.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codec/base64.hpp"

namespace {

using namespace std::literals;

// The view carries its own length, so NUL bytes inside a literal marked sv are kept.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The test vectors of the standard, plus bytes that use '+' and '/'.
  struct Case {
    std::string_view plain;
    const char* text;
  };
  const Case cases[] = {
      {""sv, ""},           {"f"sv, "Zg=="},         {"fo"sv, "Zm8="},         {"foo"sv, "Zm9v"},
      {"foob"sv, "Zm9vYg=="}, {"fooba"sv, "Zm9vYmE="}, {"foobar"sv, "Zm9vYmFy"},
      {"\xfb\xff\xbf"sv, "+/+/"}, {"\0\0\0\0"sv, "AAAAAA=="},
  };
  // Both buffers start with old content and are reused by each case, so the writing variants must
  // replace what is there and not append. The first case is empty input, which has to clear them
  // as well.
  std::string text = "left over";
  std::vector<std::uint8_t> decoded{9, 9};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pellix::base64_encode(bytes(c.plain)), c.text);
    pellix::base64_encode_to(bytes(c.plain), text);
    EXPECT_EQ(text, c.text);
    ASSERT_TRUE(pellix::base64_decode_to(c.text, decoded).has_value());
    EXPECT_EQ(decoded, bytes(c.plain));
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // The lengths 0, 37, 74 and so on up to 222 leave the remainders 0, 1 and 2 when divided by 3,
  // so each form of the last quantum occurs.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    auto back = pellix::base64_decode(pellix::base64_encode(part));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, part);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalText) {
  struct Case {
    const char* name;
    std::string_view text;
    const char* error;
  };
  // The length is judged before the characters, which is why a trailing newline is reported as
  // length 5. In "Zh==" the h is 33, binary 100001, and its low four bits belong to no byte, so
  // they must be zero as in "Zg==". Under one pad the same holds for the low two bits.
  const Case cases[] = {
      {"missing padding", "AQI"sv, "the length 3 is not a multiple of 4"},
      {"missing both pads", "Zg"sv, "the length 2 is not a multiple of 4"},
      {"trailing newline", "Zm9v\n"sv, "the length 5 is not a multiple of 4"},
      {"inner blank", "Zm 9"sv, "invalid character 0x20 at offset 2"},
      {"line break in a long text", "Zm9v\r\nYmFy"sv, "the length 10 is not a multiple of 4"},
      {"url-safe alphabet", "-_-_"sv, "invalid character '-' at offset 0"},
      {"non-ASCII", "Zm9\xc3"sv, "invalid character 0xc3 at offset 3"},
      {"NUL byte", "Zm\0v"sv, "invalid character 0x00 at offset 2"},
      {"padding in the middle", "Zg==Zg=="sv, "misplaced padding at offset 2"},
      {"padding inside the last quantum", "Z=g="sv, "misplaced padding at offset 1"},
      {"three pads", "Z==="sv, "misplaced padding at offset 1"},
      {"only padding", "===="sv, "misplaced padding at offset 0"},
      {"non-zero bits under two pads", "Zh=="sv, "non-zero unused bits in the symbol at offset 1"},
      {"non-zero bits under one pad", "Zm9="sv, "non-zero unused bits in the symbol at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = pellix::base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
