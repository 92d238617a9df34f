/*
 * Pins down the exact text that the JSON writer produces, since a change of one character would
 * alter what readers of that text receive. Tables cover numbers and string escapes, and a
 * hand-built object covers layout and key order. Doubles are also parsed again and compared for
 * equality. json_write returns a new string, while json_write_to appends to one that the caller
 * owns.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "platform/json/json_writer.hpp"

namespace json = boost::json;
using pellix::json_write;

TEST(JsonWriter, NumberTexts) {
  struct Case {
    const char* name;
    json::value value;
    const char* text;
  };
  // Doubles switch to an exponent at 1e16 and below 1e-5; in between they are written plainly. A
  // whole double keeps ".0", which sets it apart from an integer. A widened float shows the digits
  // of the double it became, so 0.3f does not print as 0.3.
  const Case cases[] = {
      {"f32 0.3 widened", static_cast<double>(0.3f), "0.30000001192092896"},
      {"f32 0.1 widened", static_cast<double>(0.1f), "0.10000000149011612"},
      {"half", 0.5, "0.5"},
      {"whole double keeps point", 1.0, "1.0"},
      {"two", 2.0, "2.0"},
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"negative fraction", -2.5, "-2.5"},
      {"largest plain", 1e15, "1000000000000000.0"},
      {"16 digits plain", 9007199254740992.0, "9007199254740992.0"},
      {"1e16 takes exponent", 1e16, "1e16"},
      {"1e21", 1e21, "1e21"},
      {"mantissa with exponent", 1.2345e20, "1.2345e20"},
      {"u64 overflow as double", 18446744073709551616.0, "1.8446744073709552e19"},
      {"small plain", 0.0001, "0.0001"},
      {"1e-5 still plain", 0.00001, "0.00001"},
      {"below 1e-5", 0.000001, "1e-6"},
      {"1.5e-7", 1.5e-7, "1.5e-7"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {"fraction with integer part", 1234.5678, "1234.5678"},
      {"nan is null", std::nan(""), "null"},
      {"infinity is null", std::numeric_limits<double>::infinity(), "null"},
      {"int zero", 0, "0"},
      {"negative int", -42, "-42"},
      {"i64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"i64 max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {"u64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_write(c.value), c.text);
  }
}

TEST(JsonWriter, DoubleTextsReadBackExactly) {
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3e300, 123456789012345680.0, 4.35e-6, 7e22, 1e-300};
  for (double d : values) {
    SCOPED_TRACE(d);
    const std::string text = json_write(d);
    // Compared with ==, not within a tolerance: the text must hold enough digits to give the same
    // double again.
    EXPECT_EQ(boost::json::parse(text).to_number<double>(), d);
    EXPECT_EQ(pellix::json_double_text(d), text);
  }
  // Unlike json_write, which gives null here, json_double_text names these values, and the names
  // are not valid JSON.
  EXPECT_EQ(pellix::json_double_text(std::nan("")), "NaN");
  EXPECT_EQ(pellix::json_double_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    const char* text;
  };
  // The explicit length 3 keeps the final NUL, which would otherwise end the string early.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls as u00xx", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"delete stays", "\x7f", "\"\x7f\""},
      {"slash stays", "a/b", R"("a/b")"},
      {"utf-8 unescaped", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\""},
      {"line separator unescaped", "\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_write(json::value(c.in)), c.text);
  }
}

TEST(JsonWriter, CompactWithKeysInInsertionOrder) {
  json::object inner;
  // "z" goes in before "a", so a writer that sorted its keys would fail.
  inner["z"] = 1;
  inner["a"] = json::array{true, false, nullptr, "x"};
  json::object outer;
  outer["token"] = "t";
  outer["payload"] = std::move(inner);
  outer["empty"] = json::object{};
  outer["list"] = json::array{};
  outer["socket_url"] = nullptr;
  EXPECT_EQ(json_write(outer),
            R"({"token":"t","payload":{"z":1,"a":[true,false,null,"x"]},"empty":{},"list":[],"socket_url":null})");

  std::string out = "prefix:";
  // The text already in out must survive, and 1.0 and 2 must stay a double and an integer.
  pellix::json_write_to(out, json::array{1.0, 2});
  EXPECT_EQ(out, "prefix:[1.0,2]");
}
