/*
 * Checks how OSC arguments turn into text, JSON and floats, with tables of input and expected
 * result that each test walks in a loop. The debug text is the base form: the JSON conversion
 * falls back to it for kinds JSON cannot express, and the message text puts it behind the address.
 * The incoming payload is built from that JSON, so a change to one conversion can show up in
 * several tests. The float conversion stands apart and feeds none of the others.
 */
#include <cmath>
#include <limits>
#include <string>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "routing/osc_args.hpp"

namespace {

using namespace std::literals;
namespace json = boost::json;
namespace osc = pellix::osc;
using osc::Arg;

// NaN compares unequal even to itself, so table rows that use it expect a text, and the float test
// checks it with std::isnan.
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// The text has the fewest digits that read back to the same value at the argument's own width.
// 0.1f gives 0.1, though as a double it would need 0.10000000149011612. 123456789.0f is stored as
// 123456792, and 1.2345679e8 is enough to name that float, hence 123456790.0. 1e15 is still
// written out, 1e16 is not.
TEST(OscFloatText, ShortestDigitsAtTheValuesOwnWidth) {
  struct Case {
    const char* name;
    // Filled by a call inside the row, where the literal is still a float or a double; a shared
    // input field would force one width on both.
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"whole float", pellix::osc_float_text(1.0f), "1.0"},
      {"half", pellix::osc_float_text(0.5f), "0.5"},
      {"float 0.1 at 32 bits", pellix::osc_float_text(0.1f), "0.1"},
      {"double 0.1", pellix::osc_float_text(0.1), "0.1"},
      {"double sum", pellix::osc_float_text(0.1 + 0.2), "0.30000000000000004"},
      {"float rounding shows", pellix::osc_float_text(123456789.0f), "123456790.0"},
      {"below 1e16 stays fixed", pellix::osc_float_text(1e15f), "1000000000000000.0"},
      {"1e16 gets an exponent", pellix::osc_float_text(1e16f), "1e16"},
      {"double 1e16", pellix::osc_float_text(1e16), "1e16"},
      {"large with digits", pellix::osc_float_text(std::numeric_limits<float>::max()), "3.4028235e38"},
      {"1e-4 stays fixed", pellix::osc_float_text(1e-4), "0.0001"},
      {"small gets an exponent", pellix::osc_float_text(1.5e-5), "1.5e-5"},
      {"negative small", pellix::osc_float_text(-2.5e-7f), "-2.5e-7"},
      {"denormal", pellix::osc_float_text(std::numeric_limits<float>::denorm_min()), "1e-45"},
      {"zero", pellix::osc_float_text(0.0f), "0.0"},
      {"negative zero", pellix::osc_float_text(-0.0), "-0.0"},
      {"negative", pellix::osc_float_text(-12.75f), "-12.75"},
      {"nan", pellix::osc_float_text(kNanF), "NaN"},
      {"inf", pellix::osc_float_text(kInfF), "inf"},
      {"minus inf", pellix::osc_float_text(-std::numeric_limits<double>::infinity()), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(OscArgDebug, WritesEveryKind) {
  struct Case {
    const char* name;
    std::vector<Arg> args;
    const char* expected;
  };
  // The s suffix keeps a literal's full length, so the text with a NUL in it goes on past the NUL.
  // The zero-width space stands in a literal of its own because the b after it would otherwise be
  // read as part of the hex escape. A single quote is escaped only in a Char, a double quote only
  // in a String.
  const Case cases[] = {
      {"empty", {}, "[]"},
      {"the message example", {Arg{std::int32_t{1}}, Arg{0.5f}, Arg{"x"s}}, R"([Int(1), Float(0.5), String("x")])"},
      {"long and double", {Arg{std::int64_t{-7}}, Arg{1.0}}, "[Long(-7), Double(1.0)]"},
      {"blob", {Arg{osc::Blob{1, 2, 255}}}, "[Blob([1, 2, 255])]"},
      {"empty blob", {Arg{osc::Blob{}}}, "[Blob([])]"},
      {"time", {Arg{osc::TimeTag{1, 0}}}, "[Time(TimeTag { seconds: 1, fractional: 0 })]"},
      {"color", {Arg{osc::Rgba{1, 2, 3, 4}}}, "[Color(Rgba { red: 1, green: 2, blue: 3, alpha: 4 })]"},
      {"midi", {Arg{osc::MidiMessage{1, 144, 60, 127}}},
       "[Midi(MidiMessage { port: 1, status: 144, data1: 60, data2: 127 })]"},
      {"bools", {Arg{true}, Arg{false}}, "[Bool(true), Bool(false)]"},
      {"nil and inf", {Arg{osc::Nil{}}, Arg{osc::Inf{}}}, "[Nil, Inf]"},
      {"array", {Arg{osc::ArgArray{{Arg{std::int32_t{1}}, Arg{osc::Nil{}}}}}},
       "[Array(ArgArray { content: [Int(1), Nil] })]"},
      {"nested array", {Arg{osc::ArgArray{{Arg{osc::ArgArray{}}}}}},
       "[Array(ArgArray { content: [Array(ArgArray { content: [] })] })]"},
      {"float specials", {Arg{kNanF}, Arg{-kInfF}}, "[Float(NaN), Float(-inf)]"},
      {"string escapes", {Arg{"q\"b\\t\tr\rn\nz\0e\x1b\x7f"s}}, R"([String("q\"b\\t\tr\rn\nz\0e\u{1b}\u{7f}")])"},
      {"string keeps printable non-ASCII and single quotes", {Arg{"caf\xc3\xa9 'x'"s}}, "[String(\"caf\xc3\xa9 'x'\")]"},
      {"string escapes invisible format characters", {Arg{"a\xe2\x80\x8b" "b\xc2\x85"s}}, R"([String("a\u{200b}b\u{85}")])"},
      {"char", {Arg{U'a'}}, "[Char('a')]"},
      {"char quote", {Arg{U'\''}}, "[Char('\\'')]"},
      {"char double quote unescaped", {Arg{U'"'}}, R"([Char('"')])"},
      {"char newline", {Arg{U'\n'}}, R"([Char('\n')])"},
      {"char non-ASCII", {Arg{U'\u00e9'}}, "[Char('\xc3\xa9')]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pellix::osc_arg_debug(c.args), c.expected);
  }
  EXPECT_EQ(pellix::osc_message_text({"/a", {}}), "/a []");
  EXPECT_EQ(pellix::osc_message_text({"/a", {Arg{std::int32_t{1}}, Arg{0.5f}, Arg{"x"s}}}),
            R"(/a [Int(1), Float(0.5), String("x")])");
}

// Numbers, bools and strings become plain JSON values, arrays are converted at each depth, and
// other kinds become their debug text. JSON has no NaN or infinity, so those floats become
// strings; lower-case "inf" is a float, "Inf" the kind of its own.
TEST(OscArgToJson, ConvertsEveryKind) {
  struct Case {
    const char* name;
    Arg arg;
    json::value expected;
  };
  // -5000000000 does not fit 32 bits, so its row fails if a Long is narrowed. A Float is widened
  // as stored, which brings out the digits of 0.1f.
  const Case cases[] = {
      {"int", Arg{std::int32_t{-5}}, json::value(std::int64_t{-5})},
      {"long", Arg{std::int64_t{-5000000000}}, json::value(std::int64_t{-5000000000})},
      {"float widened", Arg{0.1f}, json::value(0.10000000149011612)},
      {"whole float", Arg{1.0f}, json::value(1.0)},
      {"float nan", Arg{kNanF}, json::value("NaN")},
      {"float inf", Arg{kInfF}, json::value("inf")},
      {"float minus inf", Arg{-kInfF}, json::value("-inf")},
      {"double", Arg{0.1}, json::value(0.1)},
      {"double nan", Arg{std::numeric_limits<double>::quiet_NaN()}, json::value("NaN")},
      {"string", Arg{"caf\xc3\xa9"s}, json::value("caf\xc3\xa9")},
      {"bool", Arg{true}, json::value(true)},
      {"array", Arg{osc::ArgArray{{Arg{std::int32_t{1}}, Arg{osc::Nil{}}}}}, json::array{1, "Nil"}},
      {"nested array", Arg{osc::ArgArray{{Arg{osc::ArgArray{{Arg{false}}}}}}}, json::array{json::array{false}}},
      {"blob", Arg{osc::Blob{1, 2}}, json::value("Blob([1, 2])")},
      {"time", Arg{osc::TimeTag{1, 0}}, json::value("Time(TimeTag { seconds: 1, fractional: 0 })")},
      {"char", Arg{U'a'}, json::value("Char('a')")},
      {"color", Arg{osc::Rgba{1, 2, 3, 4}}, json::value("Color(Rgba { red: 1, green: 2, blue: 3, alpha: 4 })")},
      {"midi", Arg{osc::MidiMessage{0, 1, 2, 3}},
       json::value("Midi(MidiMessage { port: 0, status: 1, data1: 2, data2: 3 })")},
      {"nil", Arg{osc::Nil{}}, json::value("Nil")},
      {"inf", Arg{osc::Inf{}}, json::value("Inf")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value got = pellix::osc_arg_to_json(c.arg);
    // Boost.JSON calls a signed and an unsigned integer of the same value equal, so the kind has
    // to be compared as well.
    EXPECT_EQ(got, c.expected) << json::serialize(got);
    // An integer stays an integer, a float a float.
    EXPECT_EQ(got.kind(), c.expected.kind());
  }
}

// Except for arrays, each kind ends as a Float and no input is an error. Text that is not wholly a
// number gives 0, and a value too large for 32 bits gives infinity with its sign. A Blob counts
// its bytes and a Char gives its code point.
TEST(OscArgToFloat, ConvertsEveryKind) {
  struct Case {
    const char* name;
    Arg arg;
    float expected;
  };
  // 16777217 lies halfway between two floats and goes to the even one, 16777216. A time tag is
  // seconds + fractional / 4294967295, so {1, 2147483648} rounds to 1.5. Rgba packs red highest:
  // 255, 0, 0, 255 is 0xFF0000FF = 4278190335, whose nearest float is 4278190336. MIDI packs port
  // highest: 144 * 65536 + 60 * 256 + 127 = 9452671.
  const Case cases[] = {
      {"int", Arg{std::int32_t{-3}}, -3.0f},
      {"int rounds to nearest float", Arg{std::int32_t{16777217}}, 16777216.0f},
      {"float unchanged", Arg{0.1f}, 0.1f},
      {"string", Arg{"2.5"s}, 2.5f},
      {"string with sign and exponent", Arg{"+1.5E2"s}, 150.0f},
      {"string negative fraction only", Arg{"-.25"s}, -0.25f},
      {"string trailing point", Arg{"5."s}, 5.0f},
      {"string leading blank", Arg{" 2.5"s}, 0.0f},
      {"string trailing blank", Arg{"2.5 "s}, 0.0f},
      {"string empty", Arg{""s}, 0.0f},
      {"string junk after the number", Arg{"1e"s}, 0.0f},
      {"string hex", Arg{"0x10"s}, 0.0f},
      {"string two signs", Arg{"+-1"s}, 0.0f},
      {"string 1e40 overflows", Arg{"1e40"s}, kInfF},
      {"string -1e400 overflows", Arg{"-1e400"s}, -kInfF},
      {"string tiny underflows", Arg{"1e-400"s}, 0.0f},
      {"string infinity", Arg{"Infinity"s}, kInfF},
      {"string -inf", Arg{"-INF"s}, -kInfF},
      {"string rounds to 32 bits", Arg{"0.1"s}, 0.1f},
      {"blob", Arg{osc::Blob{9, 9, 9}}, 3.0f},
      {"time", Arg{osc::TimeTag{1, 2147483648u}}, 1.5f},
      {"time divisor is 2^32 - 1", Arg{osc::TimeTag{0, 4294967295u}}, 1.0f},
      {"long", Arg{std::int64_t{1} << 40}, 1099511627776.0f},
      {"double rounds", Arg{0.1}, 0.1f},
      {"double out of range", Arg{1e300}, kInfF},
      {"double negative out of range", Arg{-1e300}, -kInfF},
      {"char", Arg{U'A'}, 65.0f},
      {"color", Arg{osc::Rgba{255, 0, 0, 255}}, 4278190336.0f},
      {"midi", Arg{osc::MidiMessage{0, 144, 60, 127}}, 9452671.0f},
      {"true", Arg{true}, 1.0f},
      {"false", Arg{false}, 0.0f},
      {"nil", Arg{osc::Nil{}}, 0.0f},
      {"inf", Arg{osc::Inf{}}, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Arg got = pellix::osc_arg_to_float(c.arg);
    // std::get throws when the variant holds another kind, so a wrong kind must end the test here.
    ASSERT_EQ(got.kind(), osc::Kind::Float);
    EXPECT_EQ(std::get<float>(got.value), c.expected);
  }
  // NaN passes through; a NaN text parses to NaN.
  EXPECT_TRUE(std::isnan(std::get<float>(pellix::osc_arg_to_float(Arg{kNanF}).value)));
  EXPECT_TRUE(std::isnan(std::get<float>(pellix::osc_arg_to_float(Arg{"nan"s}).value)));
  // Only the bare word counts as NaN; the bracketed form, which strtof accepts, is junk here and
  // gives 0.
  EXPECT_EQ(std::get<float>(pellix::osc_arg_to_float(Arg{"nan(1)"s}).value), 0.0f);

  // Arrays stay arrays, converted element by element, order kept.
  const Arg array{osc::ArgArray{{Arg{std::int32_t{1}}, Arg{"x"s}, Arg{osc::ArgArray{{Arg{true}}}}}}};
  // "x" is no number and becomes 0.0; the inner true becomes 1.0, so nested arrays are converted
  // too.
  EXPECT_EQ(pellix::osc_arg_to_float(array),
            (Arg{osc::ArgArray{{Arg{1.0f}, Arg{0.0f}, Arg{osc::ArgArray{{Arg{1.0f}}}}}}}));
}

TEST(IncomingOscPayload, IsCompactJsonWithAddressThenArgs) {
  struct Case {
    const char* name;
    osc::Message message;
    const char* expected;
  };
  // Rows compare character by character, so blanks, key order and the point in 1.0 all count. The
  // last row needs the j delimiter because its text holds a closing bracket followed by a quote,
  // which would end a plain raw string.
  const Case cases[] = {
      {"no arguments", {"/a", {}}, R"({"address":"/a","args":[]})"},
      {"several kinds",
       {"/x/y", {Arg{std::int32_t{-5}}, Arg{"q\"s"s}, Arg{true}, Arg{kNanF}, Arg{osc::ArgArray{{Arg{osc::Nil{}}}}}}},
       R"({"address":"/x/y","args":[-5,"q\"s",true,"NaN",["Nil"]]})"},
      {"floats widened to 64 bits", {"/f", {Arg{0.1f}, Arg{1.0f}, Arg{0.5f}, Arg{-kInfF}, Arg{2.5}}},
       R"({"address":"/f","args":[0.10000000149011612,1.0,0.5,"-inf",2.5]})"},
      {"long and time", {"/l", {Arg{std::int64_t{-5000000000}}, Arg{osc::TimeTag{1, 0}}}},
       R"j({"address":"/l","args":[-5000000000,"Time(TimeTag { seconds: 1, fractional: 0 })"]})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pellix::incoming_osc_payload_text(c.message), c.expected);
    // Writing the message directly and writing a payload of already converted arguments must give
    // the same text, so both are held to one expected string.
    const pellix::IncomingOscPayload payload{c.message.address, pellix::osc_args_to_json(c.message.args)};
    EXPECT_EQ(pellix::write_incoming_osc_payload(payload), c.expected);
  }
}

}  // namespace
