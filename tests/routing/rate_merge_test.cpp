// The aggregate strategy's merge rules, as pure functions of the messages of one tick.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "routing/rate_merge.hpp"

namespace pellix {
namespace {

osc::Arg I(std::int32_t v) { return osc::Arg{v}; }
osc::Arg F(float v) { return osc::Arg{v}; }
osc::Arg S(std::string v) { return osc::Arg{std::move(v)}; }
osc::Arg L(std::int64_t v) { return osc::Arg{v}; }
osc::Arg D(double v) { return osc::Arg{v}; }
// Every byte is 7, but only the length shows in the results: under Postcard, B(3) adds 3 to its
// name's sum.
osc::Arg B(std::size_t n) { return osc::Arg{osc::Blob(n, 7)}; }
// Nests, so a row can show how deep the count goes: the array holding 1, "no", 2 and an inner
// array of 3 counts as 2, one for each int at its own top level, whatever their values.
osc::Arg A(std::vector<osc::Arg> content) { return osc::Arg{osc::ArgArray{std::move(content)}}; }

osc::Message M(std::string address, std::vector<osc::Arg> args) { return {std::move(address), std::move(args)}; }

TEST(AggregateMessages, MergesByTheAddressType) {
  struct Case {
    const char* name;
    MessageType type;
    // Must hold at least one message, since the loop takes the address from the first; a row
    // without arguments still lists messages.
    std::vector<osc::Message> in;
    osc::Message out;
  };
  // Default works by argument position: 1, 2 and 6.0 average to 3.0, while "a", present in one
  // message only, is kept. Postcard works by leading name, in order of first appearance: alice
  // gets 2 + 3 = 5, and messages lacking a name or a value add no entry.
  const std::vector<Case> cases = {
      {"single message unchanged", MessageType::Postcard, {M("/a", {S("x")})}, M("/a", {S("x")})},
      {"mean of numbers, last non-number", MessageType::Default,
       {M("/a", {I(1)}), M("/a", {I(2), S("a")}), M("/a", {F(6.0f)})}, M("/a", {F(3.0f), S("a")})},
      {"a string position copies the last", MessageType::Default, {M("/a", {I(1)}), M("/a", {S("b")})},
       M("/a", {S("b")})},
      {"a numeric last candidate is copied as is", MessageType::Default, {M("/a", {S("a")}), M("/a", {I(5)})},
       M("/a", {I(5)})},
      {"equal ints give a float", MessageType::Default, {M("/a", {I(1)}), M("/a", {I(1)})}, M("/a", {F(1.0f)})},
      {"long and double join the mean", MessageType::Default, {M("/a", {L(4)}), M("/a", {D(2.0)})},
       M("/a", {F(3.0f)})},
      {"no arguments", MessageType::Default, {M("/a", {}), M("/a", {})}, M("/a", {})},
      {"postcard sums per name", MessageType::Postcard,
       {M("/p", {S("alice"), I(2)}), M("/p", {S("bob"), B(3)}), M("/p", {S("alice"), I(3)}), M("/p", {I(7)}),
        M("/p", {S("carol")})},
       M("/p", {S("alice"), I(5), S("bob"), I(3)})},
      {"postcard counts top-level ints of an array", MessageType::Postcard,
       {M("/p", {S("x"), A({I(1), S("no"), I(2), A({I(3)})})}), M("/p", {S("x"), F(9.0f)})},
       M("/p", {S("x"), I(2)})},
      {"postcard sums wrap at 32 bits", MessageType::Postcard,
       {M("/p", {S("x"), I(INT_MAX)}), M("/p", {S("x"), I(1)})}, M("/p", {S("x"), I(INT_MIN)})},
      {"postcard with nothing qualifying", MessageType::Postcard, {M("/p", {I(1)}), M("/p", {S("x")})},
       M("/p", {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aggregate_messages(c.in.front().address, c.in, c.type), c.out);
  }
  // The sum starts from negative zero, so a mean of negative zeros keeps its sign.
  const auto merged = aggregate_messages("/z", std::vector{M("/z", {F(-0.0f)}), M("/z", {F(-0.0f)})},
                                         MessageType::Default);
  // Negative and positive zero compare equal, so only the sign bit can tell them apart; a sum
  // started from positive zero would lose it.
  EXPECT_TRUE(std::signbit(std::get<float>(merged.args.at(0).value)));
}

}  // namespace
}  // namespace pellix
