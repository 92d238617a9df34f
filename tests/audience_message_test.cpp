/*
 * Feeds whole JSON messages to read_audience_message and checks which variant comes out, or the
 * exact error text when none does. Accepted layouts go on through write_layout_state_data,
 * set_layout_state_text and app_state_payload_text, so reading and writing are checked as one
 * round trip. The cases sit in tables: each row gives a name, an input and the expected text, and
 * a loop runs the same steps on each. The error texts are compared in full, so rewording a message
 * in the reader means changing the rows here too.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "audience_message.hpp"

namespace {

using namespace std::literals;
using pellix::AudienceAction;
using pellix::AudienceMessage;
using pellix::LayoutStateData;
using pellix::OtherAction;
using pellix::SetLayoutState;

// A layout is written with its eight members in this fixed order, an absent one as null. The array
// form of the layout assigns its elements in the same order.
constexpr const char* kAllNull =
    R"({"audienceIds":null,"audienceSize":null,"controlMap":null,"activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":null,"destinationConnectionIds":null})";

// The message as one comparable text: its variant and, for the two with content, the content.
std::string summary(const AudienceMessage& m) {
  // The leading word keeps the variants apart, so an action whose data looks like a layout can't
  // match a layout row.
  if (const auto* a = std::get_if<AudienceAction>(&m)) return "action " + a->data;
  // The layout is compared through its writer, so a change in member order or number format there
  // also shows up in the reading tests.
  if (const auto* s = std::get_if<SetLayoutState>(&m)) return "layout " + pellix::write_layout_state_data(s->data);
  // The name of an unknown action is not part of the summary; rows that expect "other" check the
  // variant alone.
  return "other";
}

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
    // Adds the row's name to a failure report, as all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto m = pellix::read_audience_message(c.text);
    // Stops the test before *m is used without a value; the error text is evaluated only when the
    // check fails.
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(summary(*m), c.expected);
  }
}

TEST(AudienceMessage, RefusesWithATextNamingTheFault) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      // syntax
      {"not JSON", "hello", "invalid JSON at line 1, column 1: syntax error"},
      {"second value", R"({"action":"x"} {})", "invalid JSON at line 1, column 16: extra data"},
      {"truncated", "{\"action\":\n\"x\"", "invalid JSON at line 2, column 4: incomplete JSON"},
      {"not UTF-8", "{\"action\":\"\xff\"}", "invalid JSON at line 1, column 12: syntax error"},
      {"too deep", std::string(129, '[') + std::string(129, ']'), "invalid JSON at line 1, column 129: too deep"},
      // wrong kind
      {"a number", "5", "the message: expected an object or an array, found the integer 5"},
      {"action a number", R"({"action":5})", "\"action\": expected the action's name (a string), found the integer 5"},
      {"action null in an array", "[null]", "\"action\": expected the action's name (a string), found null"},
      {"action data null", R"({"action":"audienceAction","data":null})",
       "\"data\": expected the Base64 text of an OSC packet (a string), found null"},
      {"layout data null", R"({"action":"setLayoutState","data":null})",
       "\"data\": expected the layout state (an object or an array), found null"},
      {"layout data string", R"({"action":"setLayoutState","data":"x"})",
       "\"data\": expected the layout state (an object or an array), found the string \"x\""},
      {"audienceSize fraction", R"({"action":"setLayoutState","data":{"audienceSize":2.0}})",
       "\"audienceSize\": expected a signed 64-bit integer, found the number 2.0"},
      {"audienceSize exponent", R"({"action":"setLayoutState","data":{"audienceSize":1e3}})",
       "\"audienceSize\": expected a signed 64-bit integer, found the number 1e3"},
      {"updatedAt beyond 64 bits", R"({"action":"setLayoutState","data":{"updatedAt":18446744073709551616}})",
       "\"updatedAt\": expected an unsigned 64-bit integer, found the number 18446744073709551616"},
      {"layoutId number", R"({"action":"setLayoutState","data":{"layoutId":7}})",
       "\"layoutId\": expected a string, found the integer 7"},
      {"audienceIds not a list", R"({"action":"setLayoutState","data":{"audienceIds":{}}})",
       "\"audienceIds\": expected a list, found an object"},
      {"audienceIds null element", R"({"action":"setLayoutState","data":{"audienceIds":[1,null]}})",
       "\"audienceIds\"[1]: expected a signed 64-bit integer, found null"},
      {"connection ids element", R"({"action":"setLayoutState","data":{"destinationConnectionIds":["a",true]}})",
       "\"destinationConnectionIds\"[1]: expected a string, found the boolean true"},
      // out of range
      {"audienceSize too large", R"({"action":"setLayoutState","data":{"audienceSize":9223372036854775808}})",
       "\"audienceSize\": the integer 9223372036854775808 is out of range for a signed 64-bit integer"},
      {"updatedAt negative", R"({"action":"setLayoutState","data":{"updatedAt":-1}})",
       "\"updatedAt\": the integer -1 is out of range for an unsigned 64-bit integer"},
      // missing and duplicate members
      {"no action", R"({"data":"x"})", "missing member \"action\""},
      {"empty array", "[]", "missing member \"action\""},
      {"layout without data", R"({"action":"setLayoutState"})", "missing member \"data\""},
      {"action twice", R"({"action":"audienceAction","action":"audienceAction","data":"x"})",
       "duplicate member \"action\""},
      {"data twice", R"({"action":"audienceAction","data":"x","data":"y"})", "duplicate member \"data\""},
      {"layout key twice after null", R"({"action":"setLayoutState","data":{"audienceSize":null,"audienceSize":1}})",
       "duplicate member \"audienceSize\""},
      // wrong length
      {"array action without data", R"(["audienceAction"])", "the array holds 0 elements after the action, 1 expected"},
      {"array action with two", R"(["audienceAction","a","b"])", "the array holds 2 elements after the action, 1 expected"},
      {"array other with content", R"(["hello",1])", "the array holds 1 element after the action, none expected"},
      {"layout empty array", R"(["setLayoutState",[]])", "the layout state array holds 0 elements, 1 to 8 expected"},
      {"layout array of nine", R"(["setLayoutState",[null,null,null,null,null,null,null,null,null]])",
       "the layout state array holds 9 elements, 1 to 8 expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pellix::read_audience_message(c.text);
    // If a faulty text is accepted after all, the summary shows what it was read as.
    ASSERT_FALSE(m.has_value()) << summary(*m);
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(AudienceMessage, NestingUpToTheLimitIsRead) {
  // 128 levels in all: the message object and 127 more inside controlMap.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // The message object is level 1, the data object level 2, and the 126 brackets are levels 3 to
  // 128. The two closing braces end the data and the message. Together with the row of 129
  // brackets refused as too deep, this fixes the limit from both sides.
  auto m = pellix::read_audience_message(R"({"action":"setLayoutState","data":{"controlMap":)" + deep + "}}");
  ASSERT_TRUE(m.has_value()) << m.error();
  // Only presence matters here; std::get would throw, and so fail the test, if the message were
  // another variant.
  EXPECT_TRUE(std::get<SetLayoutState>(*m).data.control_map.has_value());
}

TEST(LayoutState, ReadsFieldsAndWritesThemBack) {
  struct Case {
    const char* name;
    std::string data;
    std::string written;
  };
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
      {"controlMap scalar", R"({"controlMap":"text"})",
       R"({"audienceIds":null,"audienceSize":null,"controlMap":"text","activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":null,"destinationConnectionIds":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pellix::read_audience_message(R"({"action":"setLayoutState","data":)" + c.data + "}");
    ASSERT_TRUE(m.has_value()) << m.error();
    // The reference points into m, which lives until the end of this pass of the loop.
    const LayoutStateData& data = std::get<SetLayoutState>(*m).data;
    EXPECT_EQ(pellix::write_layout_state_data(data), c.written);
    // The same text behind a fixed prefix, so the two writers cannot drift apart unnoticed.
    EXPECT_EQ(pellix::set_layout_state_text(data), "setLayoutState: " + c.written);
  }
}

TEST(LayoutState, AppStatePayloadCarriesTheAudienceSize) {
  struct Case {
    const char* name;
    const char* data;
    const char* payload;
  };
  // The payload always holds a number: an absent or null size becomes 0, but a negative one is
  // neither clamped nor refused, so -3 stays -3.
  const Case cases[] = {
      {"absent is 0", "{}", R"({"audienceSize":0})"},
      {"null is 0", R"({"audienceSize":null})", R"({"audienceSize":0})"},
      {"positive", R"({"audienceSize":12})", R"({"audienceSize":12})"},
      {"negative passed on", R"({"audienceSize":-3})", R"({"audienceSize":-3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The s suffix makes the first operand a std::string; c.data is a plain pointer here, and two
    // pointers cannot be added.
    auto m = pellix::read_audience_message(R"({"action":"setLayoutState","data":)"s + c.data + "}");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(pellix::app_state_payload_text(std::get<SetLayoutState>(*m).data), c.payload);
  }
}

}  // namespace
