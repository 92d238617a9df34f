// The JSON reader in its two kinds, over a three-level record read by one template body.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"

namespace json = boost::json;
using pellix::Result;
using pellix::Status;

namespace {

// Innermost level of the record. In JSON it is either an object with the keys id, layoutId and
// permissions, or an array in that order, such as ["i","l",["p","q"]].
struct Props {
  std::string id;
  std::string layout_id;
  std::vector<std::string> permissions;
};
// Middle level. Its array form holds type first and properties second, so ["u",["i","l",[]]] fills
// both.
struct Claims {
  std::string type;
  Props properties;
};
struct Envelope {
  std::string token;
  Claims payload;
  // Empty both when the key is absent and when its value is null. An empty text still counts as
  // present, and describe() keeps the two apart.
  std::optional<std::string> socket_url;
};

// Appends the texts of a sequence to out, or returns the reason of an item that is not a text. It
// does not clear out first, so read_props passes a list that is still empty.
template <class In>
Status read_strings(std::vector<std::string>& out, In& in) {
  return in.sequence([&](In& item) -> Status {
    auto s = item.string();
    // The reason goes up unchanged: for ["p",7] it speaks of integer `7` and says nothing of the
    // list or the index.
    if (!s) return pellix::fail(s.error());
    out.push_back(std::move(*s));
    return {};
  });
}

// One body serves both kinds of reader, because In is a template parameter that the lambdas take
// as well. The field list does two jobs: its names match the object keys, and its order gives the
// positions in the array form. Moving an entry therefore changes which arrays are accepted.
template <class In>
Status read_props(Props& p, In& in) {
  return pellix::read_record<In>(in, "Props",
                                 {{"id", true, [&](In& v) { return pellix::assign(p.id, v.string()); }},
                                  {"layoutId", true, [&](In& v) { return pellix::assign(p.layout_id, v.string()); }},
                                  {"permissions", true, [&](In& v) { return read_strings(p.permissions, v); }}});
}

// Passes the nested value on to read_props with the same kind of reader. The name given to
// read_record shows up in reasons: a 7 in place of this record gives "expected struct Claims".
template <class In>
Status read_claims(Claims& c, In& in) {
  return pellix::read_record<In>(in, "Claims",
                                 {{"type", true, [&](In& v) { return pellix::assign(c.type, v.string()); }},
                                  {"properties", true, [&](In& v) { return read_props(c.properties, v); }}});
}

// Returns either a whole record or the first reason met. A record that was only partly filled when
// a field failed is dropped with this frame.
template <class In>
Result<Envelope> read_envelope(In& in) {
  Envelope e;
  // The flag says whether an object must have the key: {} fails on `token`, while a missing
  // socket_url passes. In the array form the flag does not help, since ["t",["u",["i","l",[]]]] is
  // refused for having 2 elements instead of 3.
  auto st = pellix::read_record<In>(
      in, "Envelope",
      {{"token", true, [&](In& v) { return pellix::assign(e.token, v.string()); }},
       {"payload", true, [&](In& v) { return read_claims(e.payload, v); }},
       {"socket_url", false, [&](In& v) { return pellix::assign_optional_string(e.socket_url, v); }}});
  if (!st) return pellix::fail(st.error());
  return e;
}

// Writes the record back with a fixed key order, whatever form or order the input had. Inputs that
// mean the same record can thus be compared with one expected text.
std::string describe(const Envelope& e) {
  json::array perms;
  for (const auto& p : e.payload.properties.permissions) perms.emplace_back(p);
  json::object props{{"id", e.payload.properties.id}, {"layoutId", e.payload.properties.layout_id}};
  props["permissions"] = std::move(perms);
  json::object out{{"token", e.token}};
  out["payload"] = json::object{{"type", e.payload.type}, {"properties", std::move(props)}};
  // The key is written even when there is no value, so an absent socket_url and a null one both
  // come out as null.
  out["socket_url"] = e.socket_url ? json::value(*e.socket_url) : json::value(nullptr);
  return pellix::json_write(out);
}

// Reads the record from a value that Boost has already parsed. Boost throws on malformed text, so
// the cases given to this function must be valid JSON; only faults of shape or type come back as a
// reason.
Result<std::string> read_value_kind(const char* text) {
  const json::value v = json::parse(text);
  pellix::ValueIn in(v);
  auto e = read_envelope(in);
  if (!e) return pellix::fail(e.error());
  return describe(*e);
}

// Reads the same record straight from the text, without a parsed value in between. Syntax faults
// are therefore possible results here too, and the reasons carry a line and column.
Result<std::string> read_text_kind(std::string_view text) {
  // The callback reads exactly one value. Text left after it is refused by read_text, as the cases
  // with a second value show.
  auto e = pellix::read_text<Envelope>(text, [](pellix::TextIn& in) { return read_envelope(in); });
  if (!e) return pellix::fail(e.error());
  return describe(*e);
}

// A complete innermost record, spliced into larger inputs by the tests below.
const char* const valid_props = R"({"id":"i","layoutId":"l","permissions":["p","q"]})";
// What describe() gives for the common accepted record. The text test also feeds it back in as
// input, so it must itself be a readable record.
const std::string written =
    R"({"token":"t","payload":{"type":"u","properties":{"id":"i","layoutId":"l","permissions":["p","q"]}},"socket_url":null})";

}  // namespace

TEST(JsonReader, FoundValuesInReasons) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-7", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e21", "floating point `1e21`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\\c\n\t\r\u0000\u0001\u007f")", R"(string "a\"b\\c\n\t\r\0\u{1}\u{7f}")"},
      {R"("é€")", "string \"\xc3\xa9\xe2\x82\xac\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(pellix::unexpected_text(json::parse(c.json)), c.text);
  }
  // The builders are also called directly, without a reader. These reasons have no position; only
  // reading from text adds one.
  EXPECT_EQ(pellix::invalid_type(json::value(9000), "a string"), "invalid type: integer `9000`, expected a string");
  EXPECT_EQ(pellix::invalid_value(json::value(70000), "u16"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(pellix::invalid_length(2, "struct X with 3 elements"), "invalid length 2, expected struct X with 3 elements");
  EXPECT_EQ(pellix::missing_field("token"), "missing field `token`");
  EXPECT_EQ(pellix::duplicate_field("token"), "duplicate field `token`");
  // The wording follows the number of known names: a sentence of its own for none, the bare name
  // for one, "or" between two, and "one of" with commas from three on.
  EXPECT_EQ(pellix::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(pellix::unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(pellix::unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(pellix::unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonReader, RecordsFromParsedValues) {
  // A std::string, because two character literals or pointers cannot be joined with +.
  const std::string p = valid_props;
  struct Case {
    const char* name;
    std::string json;
    std::string result;  // the record written back, or the reason
  };
  // Objects and arrays may be mixed between levels. In the case with extra keys, "socketUrl" is
  // not the declared "socket_url", so it is dropped and the result holds null. Lengths in reasons
  // count the elements found, 4 for an array with one too many. Null is fine for socket_url but
  // not for permissions.
  const Case cases[] = {
      {"object", R"({"token":"t","payload":{"type":"u","properties":)" + p + "}}", written},
      {"keys in any order, extra keys dropped",
       R"({"socketUrl":"w","iat":1,"payload":{"properties":)" + p + R"(,"exp":2,"type":"u"},"token":"t"})", written},
      {"socket_url null", R"({"token":"t","payload":["u",)" + p + R"(],"socket_url":null})", written},
      {"socket_url empty is present", R"(["t",["u",["i","l",["p","q"]]],""])",
       R"({"token":"t","payload":{"type":"u","properties":{"id":"i","layoutId":"l","permissions":["p","q"]}},"socket_url":""})"},
      {"empty permissions", R"({"token":"t","payload":{"type":"u","properties":{"id":"i","layoutId":"l","permissions":[]}}})",
       R"({"token":"t","payload":{"type":"u","properties":{"id":"i","layoutId":"l","permissions":[]}},"socket_url":null})"},
      {"empty object", "{}", "missing field `token`"},
      {"only token", R"({"token":"t"})", "missing field `payload`"},
      {"key case matters", R"({"Token":"t","payload":{"type":"u","properties":)" + p + "}}", "missing field `token`"},
      {"null", "null", "invalid type: null, expected struct Envelope"},
      {"string", R"("t")", R"(invalid type: string "t", expected struct Envelope)"},
      {"array too short", R"(["t",["u",["i","l",[]]]])", "invalid length 2, expected struct Envelope with 3 elements"},
      {"array too long", R"(["t",["u",["i","l",[]]],null,1])", "invalid length 4, expected fewer elements in array"},
      {"nested array too short", R"(["t",["u"],null])", "invalid length 1, expected struct Claims with 2 elements"},
      {"permissions null", R"({"token":"t","payload":{"type":"u","properties":{"id":"i","layoutId":"l","permissions":null}}})",
       "invalid type: null, expected a sequence"},
      {"number among permissions", R"(["t",["u",["i","l",["p",7]]],null])", "invalid type: integer `7`, expected a string"},
      {"numeric id", R"(["t",["u",[12,"l",[]]],null])", "invalid type: integer `12`, expected a string"},
      // Ascending key order: "payload" is visited before "token".
      {"payload fault before token fault", R"({"token":5,"payload":7})",
       "invalid type: integer `7`, expected struct Claims"},
      {"socket_url fault before token fault", R"({"token":5,"payload":["u",["i","l",[]]],"socket_url":1})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_value_kind(c.json.c_str());
    // One column serves both outcomes: an accepted record starts with a brace and a reason with a
    // word, so neither can pass for the other.
    EXPECT_EQ(got ? *got : got.error(), c.result);
  }
}

// Much the same inputs as for parsed values, but read in the order of the text. That changes which
// fault is reported first, makes a repeated key visible, and lets syntax faults compete with type
// faults.
TEST(JsonReader, RecordsFromTextWithPositions) {
  const std::string p = valid_props;
  // Leaves socket_url out, so reading it gives the null that stands in the expected text.
  const std::string full = R"({"token":"t","payload":{"type":"u","properties":)" + p + "}}";
  struct Case {
    const char* name;
    std::string text;
    std::string result;
  };
  // Columns count from 1 and name the last character read. In {"token":123} the number ends at
  // column 12. An array or object of the wrong type is not entered, so {"token":[1]} reports
  // column 9, the colon before it. A repeated key is caught at its own end, column 20, before its
  // value is read. Whichever fault comes first in the text wins, and a member that is ignored
  // still has to be well formed.
  const Case cases[] = {
      {"written text reads back", written, written},
      {"white space around", " \t\r\n" + full + " \n", written},
      {"extra key repeated is ignored", R"({"x":1,"x":[2],"token":"t","payload":["u",)" + p + "]}", written},
      {"empty object", "{}", "missing field `token` at line 1 column 2"},
      {"only token", R"({"token":"t"})", "missing field `payload` at line 1 column 13"},
      {"token twice", R"({"token":"t","token":"u"})", "duplicate field `token` at line 1 column 20"},
      {"token twice, first null", R"({"token":null,"token":"u"})",
       "invalid type: null, expected a string at line 1 column 13"},
      // Order of the text: "token" comes first here.
      {"token fault before payload fault", R"({"token":5,"payload":7})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"numeric token", R"({"token":123})", "invalid type: integer `123`, expected a string at line 1 column 12"},
      {"null", "null", "invalid type: null, expected struct Envelope at line 1 column 4"},
      {"string", R"(  "t")", R"(invalid type: string "t", expected struct Envelope at line 1 column 5)"},
      {"array where a text belongs", R"({"token":[1]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {"array too short", R"(["t"])", "invalid length 1, expected struct Envelope with 3 elements at line 1 column 5"},
      {"array too long", R"(["t",["u",["i","l",[]]],null,"x"])", "trailing characters at line 1 column 30"},
      {"array with trailing comma", R"(["t",["u",["i","l",[]]],null,])", "trailing comma at line 1 column 30"},
      {"permissions null", "{\"token\":\"t\",\n\"payload\":[\"u\",[\"i\",\"l\",null]]}",
       "invalid type: null, expected a sequence at line 2 column 28"},
      {"text after the value", full + " x", "trailing characters at line 1 column " + std::to_string(full.size() + 2)},
      {"second value after the first", full + full, "trailing characters at line 1 column " + std::to_string(full.size() + 1)},
      {"syntax error in an ignored member", R"({"x":[1,],"token":5})", "trailing comma at line 1 column 9"},
      {"syntax error after a fault", R"({"token":5,})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"fault after a syntax error", R"({"token" 5})", "expected `:` at line 1 column 10"},
      {"unclosed", R"({"token":"t")", "EOF while parsing an object at line 1 column 12"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_text_kind(c.text);
    EXPECT_EQ(got ? *got : got.error(), c.result);
  }
}

TEST(JsonReader, SyntaxMessagesWithPositions) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"nothing but blanks", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"two values", "1 2", "trailing characters at line 1 column 3"},
      {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing object comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"unclosed string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"unclosed list on line 3", "\n\n  [", "EOF while parsing a list at line 3 column 3"},
      {"short literal", "nul", "EOF while parsing a value at line 1 column 3"},
      {"wrong literal", "nulx", "expected ident at line 1 column 4"},
      {"bare word", "x", "expected value at line 1 column 1"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"lone minus", "-", "invalid number at line 1 column 1"},
      {"point without digits", "1.x", "invalid number at line 1 column 3"},
      {"exponent without digits", "1e+", "invalid number at line 1 column 3"},
      {"huge number", "1e400", "number out of range at line 1 column 5"},
      {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"bad hex escape", R"("\u12g4")", "invalid escape at line 1 column 7"},
      {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"lone leading surrogate", R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"lone trailing surrogate", R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {"invalid utf-8", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"too deep", std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pellix::parse_text(c.text);
    // The streamed part is evaluated only when the assertion fails, which is just when got holds a
    // value to write.
    ASSERT_FALSE(got.has_value()) << pellix::json_write(*got);
    EXPECT_EQ(got.error(), c.message);
  }
}

TEST(JsonReader, ValuesFromText) {
  struct Case {
    const char* name;
    std::string text;
    const char* written;
  };
  // Whole numbers stay integers as long as they fit 64 bits, signed or unsigned; one step beyond,
  // they become doubles. -0 becomes a double too, as an integer would lose the sign. 1e-400 sinks
  // to zero, whereas 1e400 is an error. A repeated key takes the later value but keeps its first
  // place.
  const Case cases[] = {
      {"scalars", R"([null,true,false,0,-1,1.5,"x"])", R"([null,true,false,0,-1,1.5,"x"])"},
      {"u64 max stays an integer", "18446744073709551615", "18446744073709551615"},
      {"i64 min stays an integer", "-9223372036854775808", "-9223372036854775808"},
      {"beyond u64 is a double", "18446744073709551616", "1.8446744073709552e19"},
      {"beyond i64 is a double", "-9223372036854775809", "-9.223372036854776e18"},
      {"negative zero is a double", "-0", "-0.0"},
      {"whole float stays a float", "2.0", "2.0"},
      {"exponent is a float", "1E3", "1000.0"},
      {"tiny underflows to zero", "1e-400", "0.0"},
      {"escapes decoded", R"("\"\\\/\b\f\n\r\t\u00e9\ud83c\udfb5")", "\"\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x8e\xb5\""},
      {"raw utf-8 kept", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
      {"repeated key keeps the later value", R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {"deep but allowed", std::string(128, '[') + std::string(128, ']'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pellix::parse_text(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The case with 128 nested arrays has no expected text; being accepted is all it checks.
    if (c.written) {
      EXPECT_EQ(pellix::json_write(*got), c.written);
    }
  }
  // Looks at the stored value instead of its text. The sign needs signbit, since -0.0 == 0.0
  // holds.
  auto zero = pellix::parse_text("-0");
  ASSERT_TRUE(zero && zero->is_double());
  EXPECT_TRUE(std::signbit(zero->get_double()));
}

TEST(JsonReader, IntegersAndNumbersInBothKinds) {
  struct Case {
    const char* text;
    const char* value_reason;  // nullptr: accepted as u16
    const char* text_reason;
  };
  // A whole number outside 0 to 65535 is an invalid value, while a fraction is an invalid type,
  // even one whose size would fit. The map is refused before its brace is read, hence column 0.
  const Case cases[] = {
      {"65535", nullptr, nullptr},
      {"70000", "invalid value: integer `70000`, expected u16", "invalid value: integer `70000`, expected u16 at line 1 column 5"},
      {"-1", "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"16.5", "invalid type: floating point `16.5`, expected u16", "invalid type: floating point `16.5`, expected u16 at line 1 column 4"},
      {"\"1\"", "invalid type: string \"1\", expected u16", "invalid type: string \"1\", expected u16 at line 1 column 3"},
      {"{}", "invalid type: map, expected u16", "invalid type: map, expected u16 at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json::value v = json::parse(c.text);
    // v is a named local, so it outlives the temporary reader built on it.
    const auto by_value = pellix::ValueIn(v).integer<std::uint16_t>("u16");
    const auto by_text = pellix::read_text<std::uint16_t>(c.text, [](pellix::TextIn& in) { return in.integer<std::uint16_t>("u16"); });
    // The only accepted text is 65535, the largest u16, so its number is written out here; another
    // accepted case would need a column of its own. The continue keeps null reasons away from the
    // comparisons below.
    if (!c.value_reason) {
      EXPECT_EQ(by_value.value(), 65535);
      EXPECT_EQ(by_text.value(), 65535);
      continue;
    }
    EXPECT_EQ(by_value.error(), c.value_reason);
    EXPECT_EQ(by_text.error(), c.text_reason);
  }
  // number() takes a whole number as a double, and blanks on either side of the value are allowed.
  const auto f64 = pellix::read_text<double>(" 7 ", [](pellix::TextIn& in) { return in.number(); });
  EXPECT_EQ(f64.value(), 7.0);
}
