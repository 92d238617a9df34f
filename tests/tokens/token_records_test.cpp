/*
 * Fixes the JSON form of a token response: one writer, and readers for two kinds of input, raw
 * text and an already parsed json::value. Records from sample() go out through
 * write_token_response and back through both readers, so writer and readers check one another. The
 * two tables of errors share ReaderCase but expect different things: the text reader meets faults
 * in the order they are written and adds a line and column, while a parsed value is visited by
 * ascending key and has no position to report.
 */
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "tokens/tokens.hpp"

namespace pellix {
namespace {

namespace json = boost::json;

// This text is 71 characters long, and several expected columns below count on it. In the
// capitalised-key case 23 characters come before it, so it ends at column 94 and the closing
// brace, where the missing field is noticed, is column 95. A value of another length here moves
// those numbers.
const std::string kUser = R"({"type":"u","properties":{"id":"i","layoutId":"l","permissions":["p"]}})";

TokenResponse sample(std::optional<std::string> socket_url = std::nullopt) {
  return TokenResponse{"t", QeTokenUser{"u", TokenPayload{"i", "l", {"p", "q"}}}, std::move(socket_url)};
}

TEST(TokenRecords, WriterUsesDeclaredOrderAndNullForNoSocketUrl) {
  EXPECT_EQ(write_token_response(sample()),
            R"({"token":"t","payload":{"type":"u","properties":{"id":"i","layoutId":"l","permissions":["p","q"]}},)"
            R"("socket_url":null})");
  // Quote, backslash and newline get their short escapes, byte 1 gets the six-character numeric
  // form, and the two UTF-8 bytes of the accented letter pass through as they are. The empty
  // socket URL must be written as an empty text, not null, because empty and absent are different
  // values.
  TokenResponse odd{"a\"b\\c\n\x01", QeTokenUser{"caf\xC3\xA9", TokenPayload{"", "", {}}}, std::string()};
  EXPECT_EQ(write_token_response(odd),
            R"({"token":"a\"b\\c\n\u0001","payload":{"type":"caf)"
            "\xC3\xA9"
            R"(","properties":{"id":"","layoutId":"","permissions":[]}},"socket_url":""})");
}

TEST(TokenRecords, WrittenTextReadsBackEqualInBothKinds) {
  // The three states of the socket URL, absent, empty and filled, must each survive the round
  // trip. A reader that took an empty text for an absent one would fail on the second record.
  for (const auto& record : {sample(), sample(std::string()), sample(std::string("wss://s.example/pr28"))}) {
    const std::string text = write_token_response(record);
    SCOPED_TRACE(text);
    EXPECT_EQ(read_token_response_text(text), record);
    EXPECT_EQ(read_token_response(json::parse(text)), record);
  }
  // Extra keys and another order are accepted, and written again without them, in order.
  const std::string shuffled = R"({"socketUrl":"x","socket_url":"wss://a","Token":1,"payload":)" + kUser +
                               R"(,"token":"t"})";
  // Blanks around the object are skipped. Token and socketUrl are not the known keys, as matching
  // is exact, so they are ignored, and the number under Token is no type error.
  auto read = read_token_response_text(" \n\t" + shuffled + "\r\n ");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(write_token_response(*read),
            R"({"token":"t","payload":)" + kUser + R"(,"socket_url":"wss://a"})");
  // Arrays read by position; null or a missing key leave the socket URL absent.
  EXPECT_EQ(read_token_response_text(R"(["t",["u",["i","l",["p","q"]]],null])"), sample());
  EXPECT_EQ(read_token_response(json::parse(R"({"token":"t","payload":)" + kUser + "}"))->socket_url, std::nullopt);
}

// The input goes to one reader as it stands and to the other through json::parse, which throws on
// malformed text; syntax faults therefore belong in the text table only. The message is compared
// whole.
struct ReaderCase {
  const char* name;
  std::string input;
  std::string message;
};

TEST(TokenRecords, TextKindMessagesCarryTheirPosition) {
  // For a wrong type the column is that of the last character consumed. The 5 after the token key
  // has been consumed, which gives column 10, but an opening bracket in the same place has only
  // been looked at, which gives 9. A repeated key is refused at its own closing quote, column 20.
  const ReaderCase cases[] = {
      {"empty object", "{}", "missing field `token` at line 1 column 2"},
      {"only a token", R"({"token":"t"})", "missing field `payload` at line 1 column 13"},
      {"capitalised key is extra", R"({"Token":"t","payload":)" + kUser + "}",
       "missing field `token` at line 1 column 95"},
      {"duplicate field", R"({"token":"t","token":"u","payload":)" + kUser + "}",
       "duplicate field `token` at line 1 column 20"},
      {"array too short", R"(["t",)" + kUser + "]",
       "invalid length 2, expected struct TokenResponse with 3 elements at line 1 column 77"},
      {"array too long", R"(["t",)" + kUser + ",null,1]", "trailing characters at line 1 column 83"},
      {"array with trailing comma", R"(["t",)" + kUser + ",null,]", "trailing comma at line 1 column 83"},
      {"first fault in the text wins", R"({"token":5,"payload":"x"})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"sequence for a text", R"({"token":["t"]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {"null permissions",
       R"({"token":"t","payload":{"type":"u","properties":{"id":"i","layoutId":"l","permissions":null}}})",
       "invalid type: null, expected a sequence at line 1 column 91"},
      {"number among permissions",
       R"({"token":"t","payload":{"type":"u","properties":{"id":"i","layoutId":"l","permissions":["a",7]}}})",
       "invalid type: integer `7`, expected a string at line 1 column 93"},
      {"socket url number", R"({"socket_url":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 17"},
      {"top-level null", "null", "invalid type: null, expected struct TokenResponse at line 1 column 4"},
      {"top-level text", R"("tok")", "invalid type: string \"tok\", expected struct TokenResponse at line 1 column 5"},
      {"trailing characters", R"({"token":"t","payload":)" + kUser + "} x", "trailing characters at line 1 column 97"},
      {"object trailing comma", R"({"token":"t",})", "trailing comma at line 1 column 14"},
      {"cut off", R"({"token":)", "EOF while parsing a value at line 1 column 9"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"later line", "{\n  \"token\": \"t\",\n  \"payload\": 3\n}",
       "invalid type: integer `3`, expected struct QeTokenUser at line 3 column 14"},
      {"bad literal in an extra member", R"({"x":nul})", "expected ident at line 1 column 9"},
      {"missing colon", R"({"token" "t"})", "expected `:` at line 1 column 10"},
      {"unquoted key", R"({token:1})", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_token_response_text(c.input);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.message);
  }
}

TEST(TokenRecords, ValueKindMessagesVisitKeysInAscendingOrder) {
  // Payload sorts before token and properties before type, so with two faults the one under the
  // smaller key is reported, wherever it was written. Missing fields still follow the declared
  // order: an empty object lacks token first. Numbers are printed from their parsed value, so 1e3
  // shows as 1000.0.
  const ReaderCase cases[] = {
      {"empty object", "{}", "missing field `token`"},
      {"only a token", R"({"token":"t"})", "missing field `payload`"},
      {"payload fault before token fault", R"({"token":5,"payload":7})",
       "invalid type: integer `7`, expected struct QeTokenUser"},
      {"properties before type", R"({"token":"t","payload":{"type":1,"properties":true}})",
       "invalid type: boolean `true`, expected struct TokenPayload"},
      {"array too short", R"(["t",)" + kUser + "]", "invalid length 2, expected struct TokenResponse with 3 elements"},
      {"array too long", R"(["t",)" + kUser + ",null,1]", "invalid length 4, expected fewer elements in array"},
      {"null", "null", "invalid type: null, expected struct TokenResponse"},
      {"text", R"("a\"b")", "invalid type: string \"a\\\"b\", expected struct TokenResponse"},
      {"negative id", R"({"token":"t","payload":{"type":"u","properties":{"id":-3,"layoutId":"l","permissions":[]}}})",
       "invalid type: integer `-3`, expected a string"},
      {"float in permissions",
       R"({"token":"t","payload":{"type":"u","properties":{"id":"i","layoutId":"l","permissions":[1e3]}}})",
       "invalid type: floating point `1000.0`, expected a string"},
      {"object socket url", R"({"token":"t","payload":)" + kUser + R"(,"socket_url":{}})",
       "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_token_response(json::parse(c.input));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.message);
  }
}

TEST(TokenRecords, ClaimsReaderIgnoresOtherClaimsButNotWrongTypes) {
  auto read = read_qe_token_user_text(
      R"({"iat":1,"type":"layout","exp":2,"properties":{"id":"x","layoutId":"KLD-1","permissions":[],"extra":[{}]}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (QeTokenUser{"layout", TokenPayload{"x", "KLD-1", {}}}));

  // Being ignored is for unknown claims only; a known one must have its type. The 42 ends at
  // column 38 of the claims text.
  auto numeric = read_qe_token_user_text(R"({"type":"layout","properties":{"id":42,"layoutId":"l","permissions":[]}})");
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error(), "invalid type: integer `42`, expected a string at line 1 column 38");
}

}  // namespace
}  // namespace pellix
