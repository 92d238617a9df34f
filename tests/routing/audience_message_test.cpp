/*
 * Feeds JSON texts to the audience message reader and checks the variant it returns or the exact
 * error text. Results are compared as strings: a summary for whole messages, and the layout
 * writer's output for layout data. The layout tests therefore go through both reader and writer,
 * wrapping their data in a setLayoutState message because that is how layout data is read here.
 * Each table runs in a loop that asserts success or failure before it touches the value or the
 * error.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "routing/audience_message.hpp"

namespace {

using namespace std::literals;
using pellix::AudienceAction;
using pellix::AudienceMessage;
using pellix::LayoutStateData;
using pellix::OtherAction;
using pellix::SetLayoutState;

// What the writer gives for a layout with nothing set: all eight keys are still written, in a
// fixed order, with null for each absent value. Rows that expect this text change if a field is
// added or moved.
constexpr const char* kAllNull =
    R"({"audienceIds":null,"audienceSize":null,"controlMap":null,"activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":null,"destinationConnectionIds":null})";

// The message as one comparable text: its variant and, for the two with content, the content.
std::string summary(const AudienceMessage& m) {
  // get_if gives a null pointer when the message holds another variant, so each test falls through
  // to the next and OtherAction is what remains.
  if (const auto* a = std::get_if<AudienceAction>(&m)) return "action " + a->data;
  if (const auto* s = std::get_if<SetLayoutState>(&m)) return "layout " + pellix::write_layout_state_data(s->data);
  return "other";
}

// A message may be an object or an array whose first element is the action. Both forms must give
// the same variants, and object members may come in any order.
TEST(AudienceMessage, ReadsEachVariant) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"audience action", R"({"action":"audienceAction","data":"L2EAACwAAAA="})", "action L2EAACwAAAA="},
      {"data before action", R"({"data":"abc","action":"audienceAction"})", "action abc"},
      {"data text is not checked", R"({"action":"audienceAction","data":"not base64!"})", "action not base64!"},
      {"escapes resolved", R"({"action":"audienceAction","data":"a\u00e9\n"})", "action a\xc3\xa9\n"},
      {"tag with escapes", R"({"action":"audience\u0041ction","data":"x"})", "action x"},
      {"other members ignored", R"({"id":1,"action":"audienceAction","extra":[1,{}],"data":"x"})", "action x"},
      {"white space around", " \t\r\n{\"action\":\"audienceAction\",\"data\":\"x\"}\n ", "action x"},
      {"empty layout", R"({"action":"setLayoutState","data":{}})", "layout "s + kAllNull},
      {"layout unknown keys skipped", R"({"action":"setLayoutState","data":{"other":[null],"audienceSize":3}})",
       R"(layout {"audienceIds":null,"audienceSize":3,"controlMap":null,"activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":null,"destinationConnectionIds":null})"},
      {"unknown action", R"({"action":"somethingElse","data":{"x":1}})", "other"},
      {"unknown action without data", R"({"action":"ping"})", "other"},
      {"unknown action with duplicate data", R"({"action":"ping","data":1,"data":2})", "other"},
      {"case differs", R"({"action":"AudienceAction","data":"x"})", "other"},
      {"empty action", R"({"action":"","data":"x"})", "other"},
      {"array form action", R"(["audienceAction","xyz"])", "action xyz"},
      {"array form layout", R"(["setLayoutState",{"layoutId":"L1"}])",
       R"(layout {"audienceIds":null,"audienceSize":null,"controlMap":null,"activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":"L1","destinationConnectionIds":null})"},
      {"array form other", R"(["hello"])", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pellix::read_audience_message(c.text);
    // Stops the whole test at the first row that is refused, since the next line reads the value.
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(summary(*m), c.expected);
  }
}

// Texts are compared whole, so wording, quoting and position are all fixed here. Syntax errors end
// in a line and column; errors about a value end in the path of the field, down to the element, as
// in `audienceIds[1]`.
TEST(AudienceMessage, RefusesWithATextNamingTheFault) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Columns count from 1: in {"action":"x"} {} the first object takes 14 columns and the space
  // one, so the extra data starts at 16. An integer outside its field's range is an invalid value:
  // 9223372036854775808 is one more than an i64 holds. One too large even for 64 unsigned bits,
  // 18446744073709551616, is treated as floating point and becomes an invalid type. 2.0 and 1e3
  // are refused for an integer field although their values are whole. A key first given as null
  // still counts as given, so its repeat is a duplicate. Array lengths leave out the action
  // itself.
  const Case cases[] = {
      // syntax
      {"not JSON", "hello", "syntax error at line 1 column 1"},
      {"second value", R"({"action":"x"} {})", "extra data at line 1 column 16"},
      {"truncated", "{\"action\":\n\"x\"", "incomplete JSON at line 2 column 3"},
      {"not UTF-8", "{\"action\":\"\xff\"}", "syntax error at line 1 column 12"},
      {"too deep", std::string(129, '[') + std::string(129, ']'), "too deep at line 1 column 129"},
      // wrong kind
      {"a number", "5", "invalid type: integer `5`, expected an audience message (an object or an array)"},
      {"action a number", R"({"action":5})", "invalid type: integer `5`, expected a string at `action`"},
      {"action null in an array", "[null]", "invalid type: null, expected a string at `action`"},
      {"action data null", R"({"action":"audienceAction","data":null})",
       "invalid type: null, expected a string at `data`"},
      {"layout data null", R"({"action":"setLayoutState","data":null})",
       "invalid type: null, expected struct LayoutStateData at `data`"},
      {"layout data string", R"({"action":"setLayoutState","data":"x"})",
       "invalid type: string \"x\", expected struct LayoutStateData at `data`"},
      {"audienceSize fraction", R"({"action":"setLayoutState","data":{"audienceSize":2.0}})",
       "invalid type: floating point `2.0`, expected i64 at `audienceSize`"},
      {"audienceSize exponent", R"({"action":"setLayoutState","data":{"audienceSize":1e3}})",
       "invalid type: floating point `1000.0`, expected i64 at `audienceSize`"},
      {"updatedAt beyond 64 bits", R"({"action":"setLayoutState","data":{"updatedAt":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at `updatedAt`"},
      {"layoutId number", R"({"action":"setLayoutState","data":{"layoutId":7}})",
       "invalid type: integer `7`, expected a string at `layoutId`"},
      {"audienceIds not a list", R"({"action":"setLayoutState","data":{"audienceIds":{}}})",
       "invalid type: map, expected a sequence at `audienceIds`"},
      {"audienceIds null element", R"({"action":"setLayoutState","data":{"audienceIds":[1,null]}})",
       "invalid type: null, expected i64 at `audienceIds[1]`"},
      {"connection ids element", R"({"action":"setLayoutState","data":{"destinationConnectionIds":["a",true]}})",
       "invalid type: boolean `true`, expected a string at `destinationConnectionIds[1]`"},
      // out of range
      {"audienceSize too large", R"({"action":"setLayoutState","data":{"audienceSize":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at `audienceSize`"},
      {"updatedAt negative", R"({"action":"setLayoutState","data":{"updatedAt":-1}})",
       "invalid value: integer `-1`, expected u64 at `updatedAt`"},
      {"controlMap number beyond f64", R"({"action":"setLayoutState","data":{"controlMap":{"a":[0.5,1e400]}}})",
       "invalid value: floating point `1e400`, expected f64 at `controlMap`"},
      {"controlMap negative number beyond f64", R"(["setLayoutState",[null,null,-2E+308]])",
       "invalid value: floating point `-2E+308`, expected f64 at `controlMap`"},
      // missing and duplicate members
      {"no action", R"({"data":"x"})", "missing field `action`"},
      {"empty array", "[]", "missing field `action`"},
      {"layout without data", R"({"action":"setLayoutState"})", "missing field `data`"},
      {"action twice", R"({"action":"audienceAction","action":"audienceAction","data":"x"})",
       "duplicate field `action`"},
      {"data twice", R"({"action":"audienceAction","data":"x","data":"y"})", "duplicate field `data`"},
      {"layout key twice after null", R"({"action":"setLayoutState","data":{"audienceSize":null,"audienceSize":1}})",
       "duplicate field `audienceSize` at `data`"},
      // wrong length
      {"array action without data", R"(["audienceAction"])", "invalid length 0, expected 1 element after the action"},
      {"array action with two", R"(["audienceAction","a","b"])", "invalid length 2, expected 1 element after the action"},
      {"array other with content", R"(["hello",1])", "invalid length 1, expected no element after the action"},
      {"layout empty array", R"(["setLayoutState",[]])", "invalid length 0, expected 1 to 8 elements at `data`"},
      {"layout array of nine", R"(["setLayoutState",[null,null,null,null,null,null,null,null,null]])",
       "invalid length 9, expected 1 to 8 elements at `data`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pellix::read_audience_message(c.text);
    // The summary is built only when the assertion fails, which is when the message holds a value
    // to describe.
    ASSERT_FALSE(m.has_value()) << summary(*m);
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(AudienceMessage, NestingUpToTheLimitIsRead) {
  // 128 levels in all: the message object and 127 more inside controlMap.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  auto m = pellix::read_audience_message(R"({"action":"setLayoutState","data":{"controlMap":)" + deep + "}}");
  ASSERT_TRUE(m.has_value()) << m.error();
  // std::get throws if the message is another variant, which fails the test.
  EXPECT_TRUE(std::get<SetLayoutState>(*m).data.control_map.has_value());
}

// Reading and writing need not give back the same text: keys come out in a fixed order, absent
// fields as null, and the array form as an object.
TEST(LayoutState, ReadsFieldsAndWritesThemBack) {
  struct Case {
    const char* name;
    std::string data;
    std::string written;
  };
  // The first row gives the keys in reverse and uses the extreme values of both integer types,
  // which would lose digits if they passed through a double. Its expected text is in three pieces
  // because a raw string does not resolve \xc3\xa9. In the array form, position picks the field,
  // so [null,7] sets only the second, audienceSize. Inside controlMap, 2.0 must stay 2.0 rather
  // than become 2, and the last number is the largest finite double, negated; the -2E+308 refused
  // above lies beyond it.
  const Case cases[] = {
      {"every field",
       R"({"destinationConnectionIds":["c1","c\"2"],"layoutId":"L","createdAt":5,"updatedAt":18446744073709551615,"activePageId":"p\u00e9","controlMap":{"k":[1,-2,"s",true,null]},"audienceSize":-3,"audienceIds":[-9223372036854775808,9223372036854775807]})",
       R"({"audienceIds":[-9223372036854775808,9223372036854775807],"audienceSize":-3,"controlMap":{"k":[1,-2,"s",true,null]},"activePageId":"p)"
       "\xc3\xa9"
       R"(","updatedAt":18446744073709551615,"createdAt":5,"layoutId":"L","destinationConnectionIds":["c1","c\"2"]})"},
      {"array form by position", "[null,7]",
       R"({"audienceIds":null,"audienceSize":7,"controlMap":null,"activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":null,"destinationConnectionIds":null})"},
      {"array form of eight", R"([[1],2,{},"p",3,4,"l",["d"]])",
       R"({"audienceIds":[1],"audienceSize":2,"controlMap":{},"activePageId":"p","updatedAt":3,"createdAt":4,"layoutId":"l","destinationConnectionIds":["d"]})"},
      {"null fields are absent", R"({"audienceSize":null,"controlMap":null,"layoutId":null})", kAllNull},
      {"controlMap keys sorted, a repeated key keeps the later value",
       R"({"controlMap":{"b":1,"a":{"z":0,"y":0},"b":2}})",
       R"({"audienceIds":null,"audienceSize":null,"controlMap":{"a":{"y":0,"z":0},"b":2},"activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":null,"destinationConnectionIds":null})"},
      {"controlMap numbers keep their kind",
       R"({"controlMap":{"f":2.0,"g":1.5e-7,"h":0.1,"i":18446744073709551615,"j":-1,"k":-1.7976931348623157e308}})",
       R"({"audienceIds":null,"audienceSize":null,"controlMap":{"f":2.0,"g":1.5e-7,"h":0.1,"i":18446744073709551615,"j":-1,"k":-1.7976931348623157e308},"activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":null,"destinationConnectionIds":null})"},
      {"controlMap scalar", R"({"controlMap":"text"})",
       R"({"audienceIds":null,"audienceSize":null,"controlMap":"text","activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":null,"destinationConnectionIds":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pellix::read_audience_message(R"({"action":"setLayoutState","data":)" + c.data + "}");
    ASSERT_TRUE(m.has_value()) << m.error();
    // Refers into the message, so `m` has to outlive its use.
    const LayoutStateData& data = std::get<SetLayoutState>(*m).data;
    EXPECT_EQ(pellix::write_layout_state_data(data), c.written);
    // The text form is the written data behind a fixed prefix, so both checks share one expected
    // string.
    EXPECT_EQ(pellix::set_layout_state_text(data), "setLayoutState: " + c.written);
  }
}

// The payload has no null: a size that is absent or null is sent as 0, so the two cannot be told
// apart from a real 0 afterwards. A negative size is not clamped.
TEST(LayoutState, AppStatePayloadCarriesTheAudienceSize) {
  struct Case {
    const char* name;
    const char* data;
    const char* payload;
  };
  const Case cases[] = {
      {"absent is 0", "{}", R"({"audienceSize":0})"},
      {"null is 0", R"({"audienceSize":null})", R"({"audienceSize":0})"},
      {"positive", R"({"audienceSize":12})", R"({"audienceSize":12})"},
      {"negative passed on", R"({"audienceSize":-3})", R"({"audienceSize":-3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Here `data` is a C string, so the s suffix is needed for + to work; the test before this one
    // holds its data in a std::string.
    auto m = pellix::read_audience_message(R"({"action":"setLayoutState","data":)"s + c.data + "}");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(pellix::app_state_payload_text(std::get<SetLayoutState>(*m).data), c.payload);
  }
}

}  // namespace
