/*
 * Runs the OSC commands through a real command table and checks what leaves the program: the
 * datagram at a UDP receiver, the base64 text at a WebSocket client and the event kept by the
 * recording app. One settings object is shared by the commands and the tests, so a target can be
 * changed either by a command or by writing to its fields under their locks. The table's commands
 * answer inline, which lets a test read the result as soon as the call returns. The last test goes
 * past the table and feeds JSON values straight to the argument reader.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "framework/app_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/codec/base64.hpp"
#include "routing/osc_output.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/osc_commands.hpp"
#include "shell/commands/registry.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/recording_app.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_test_client.hpp"

namespace {

using namespace std::literals;
namespace json = boost::json;
namespace osc = pellix::osc;
using osc::Arg;

// Members are built in the order they are declared and destroyed in reverse. The context is made
// from the app, state, settings and runtime, so it has to stay below them.
class OscCommands : public ::testing::Test {
 protected:
  // The receiver is declared above the settings, so its port is already known here although both
  // are set up by the same constructor. The port goes in as text because the settings store text.
  OscCommands() : osc_("127.0.0.1", std::to_string(receiver_.port()), false) {
    pellix::register_osc_commands(table_);
  }

  // Fits only commands that answer before invoke returns: the callback writes to a local of this
  // function by reference, and a later answer would write to a variable that is gone.
  pellix::Answer call(const std::string& name, const std::string& args_json) {
    std::optional<pellix::Answer> answer;
    pellix::IpcCall call{name, json::parse(args_json).as_object(), "main",
                         [&answer](pellix::Answer a) { answer = std::move(a); }};
    EXPECT_TRUE(table_.invoke(call, ctx_));
    EXPECT_TRUE(answer.has_value()) << "an inline body answers before invoke returns";
    // With no answer the expectation above has already failed; the default value only spares the
    // caller from reading an empty optional.
    return answer.value_or(pellix::Answer{});
  }

  // The local WebSocket server of the state, started, with one client connected.
  std::unique_ptr<pellix::testing::WsTestClient> connect_ws_client() {
    const std::uint16_t port = pellix::testing::free_tcp_port();
    EXPECT_TRUE(state_.ws_server->lock()->start(port, runtime_.executor()).has_value());
    auto reader = pellix::testing::WsTestClient::connected(port);
    // The client can finish its handshake before the server has counted it. Without this wait a
    // test could send while the server still has nobody to broadcast to, and the client's read
    // would miss that text.
    EXPECT_TRUE(pellix::testing::eventually([&] { return state_.ws_server->lock()->status().client_count == 1; }));
    return reader;
  }

  pellix::Runtime runtime_{2};  // outlives the state's server and its tasks
  pellix::test::UdpReceiver receiver_;
  pellix::testing::RecordingApp app_;
  pellix::AppState state_ = pellix::AppState::make();
  pellix::OscSettings osc_;
  pellix::CommandContext ctx_{app_, state_, osc_, runtime_};
  pellix::CommandTable table_;
};

// Expected bytes come from the program's own encoder, so these tests check argument conversion and
// routing, not the wire format itself. A message that cannot be encoded makes value() throw.
std::vector<std::uint8_t> packet(const std::string& address, std::vector<Arg> args) {
  return osc::encode(osc::Message{address, std::move(args)}).value();
}

// One send has four visible results: the answer, the datagram, the broadcast and the event. Each
// case checks all four, and the same argument text appears in the answer and in the event's
// payload.
TEST_F(OscCommands, SendOscSendsReportsAndAnswers) {
  struct Case {
    const char* name;
    const char* args;
    // The typed arguments expected in the datagram, which a JSON number alone does not show: 1 has
    // to arrive as an Int and 1.0 as a Float.
    std::vector<Arg> sent;
    const char* text;
  };
  // The number's written form picks the type, then its size: 3000000000 has no decimal point but
  // is above 2147483647, so it becomes a Float. A 32-bit float holds that value exactly, hence the
  // plain 3000000000.0 in the text.
  const Case cases[] = {
      {"the four kinds", R"({"address":"/a","args":[1,2.5,"x",true]})",
       {Arg{std::int32_t{1}}, Arg{2.5f}, Arg{"x"s}, Arg{true}},
       R"(/a [Int(1), Float(2.5), String("x"), Bool(true)])"},
      {"1.0 is a Float, 1 an Int", R"({"address":"/b","args":[1.0,1]})", {Arg{1.0f}, Arg{std::int32_t{1}}},
       "/b [Float(1.0), Int(1)]"},
      {"beyond 32 bits is a Float", R"({"address":"/c","args":[3000000000]})", {Arg{3000000000.0f}},
       "/c [Float(3000000000.0)]"},
      {"no arguments", R"({"address":"/d","args":[]})", {}, "/d []"},
      {"address not checked", R"({"address":"no slash","args":["12"]})", {Arg{"12"s}}, R"(no slash [String("12")])"},
  };
  const auto ws_client = connect_ws_client();
  // Source port of the previous datagram, empty in the first round, when there is nothing to
  // compare with.
  std::optional<std::uint16_t> local;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t events_before = app_.events().size();
    auto answer = call("send_osc", c.args);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, json::value("Sent OSC: "s + c.text));

    auto datagram = receiver_.receive();
    ASSERT_TRUE(datagram.has_value());
    const std::string address = json::parse(c.args).at("address").as_string().c_str();
    EXPECT_EQ(datagram->bytes, packet(address, c.sent));
    if (local) {
      EXPECT_EQ(datagram->from_port, *local) << "every send leaves from the one socket";
    }
    local = datagram->from_port;
    // One text is read per case, so a doubled or skipped broadcast would show up as a mismatch in
    // a later round.
    EXPECT_EQ(ws_client->read(), pellix::base64_encode(datagram->bytes));

    const auto events = app_.events();
    // The count is asserted first because back() needs at least one event, and because a second
    // event for the same send must fail the test.
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().name, "outgoing-osc");
    EXPECT_EQ(events.back().payload, json::value(c.text));
  }
}

// Covers the three stages at which a send can fail: reading the arguments, encoding the message
// and resolving the target. The client stays connected throughout, so a stray broadcast would be
// waiting for the read at the end.
TEST_F(OscCommands, SendOscFailuresSendBroadcastAndEmitNothing) {
  const auto ws_client = connect_ws_client();
  struct Case {
    const char* name;
    const char* port;  // the target port text, or nullptr for the receiver's
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"null argument", nullptr, R"({"address":"/a","args":[1,null]})",
       "invalid args `args` for command `send_osc`: data did not match any variant of untagged enum OscArg"},
      {"array argument", nullptr, R"({"address":"/a","args":[[1]]})",
       "invalid args `args` for command `send_osc`: data did not match any variant of untagged enum OscArg"},
      {"object argument", nullptr, R"({"address":"/a","args":[{}]})",
       "invalid args `args` for command `send_osc`: data did not match any variant of untagged enum OscArg"},
      {"NUL in the address", nullptr, R"({"address":"/a\u0000b","args":[]})",
       "Failed to encode OSC: the address contains a NUL byte"},
      {"NUL in a string", nullptr, R"({"address":"/a","args":["x\u0000"]})",
       "Failed to encode OSC: a String argument contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *osc_.port->lock() = c.port ? c.port : std::to_string(receiver_.port());
    auto answer = call("send_osc", c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    // Nothing should arrive, so the wait always runs its full time when the test passes; 30 ms
    // keeps the five cases short.
    EXPECT_FALSE(receiver_.receive(std::chrono::milliseconds(30)).has_value());
  }
  EXPECT_TRUE(app_.events().empty());

  // An unknown host: the resolver's own words follow the two prefixes.
  *osc_.ip->lock() = "nowhere.invalid";
  *osc_.port->lock() = "9000";
  auto answer = call("send_osc", R"({"address":"/a","args":[]})");
  ASSERT_FALSE(answer.has_value());
  // rfind with position 0 finds only a match at the very start, so this compares a prefix. The
  // rest of the message comes from the system's resolver and differs between platforms.
  EXPECT_EQ(answer.error().rfind("Failed to send OSC via UDP: Failed to send UDP: failed to look up address", 0), 0u)
      << answer.error();
  EXPECT_TRUE(app_.events().empty());

  // The first text the client gets is that of the first packet actually sent.
  *osc_.ip->lock() = "127.0.0.1";
  *osc_.port->lock() = std::to_string(receiver_.port());
  ASSERT_TRUE(call("send_osc", R"({"address":"/ok","args":[]})").has_value());
  EXPECT_EQ(ws_client->read(), pellix::base64_encode(packet("/ok", {})));
}

// The settings command stores what it is given without checking it, and the following send reads
// the stored values. The first datagram is kept to compare source ports after the target has
// changed.
TEST_F(OscCommands, SetOscSettingsChangesTheNextSendsTarget) {
  pellix::test::UdpReceiver other;
  ASSERT_TRUE(call("send_osc", R"({"address":"/first","args":[]})").has_value());
  const auto first = receiver_.receive();
  ASSERT_TRUE(first.has_value());

  struct Case {
    const char* name;
    std::string args;
    std::string answer;
  };
  // The order matters: the last case leaves the settings aimed at the second receiver with the
  // flag on, and the send below depends on that. In the second case the blanks around x are kept,
  // so two spaces follow the first colon in the answer.
  const Case cases[] = {
      {"stored unchecked", R"({"ip":"10.0.0.5","port":"8000","conformArgsToFloat":true})", "OSC to 10.0.0.5: 8000: true"},
      {"empty texts stored as they are", R"({"ip":"","port":" x ","conformArgsToFloat":false})", "OSC to :  x : false"},
      {"back to loopback", R"({"ip":"127.0.0.1","port":")" + std::to_string(other.port()) +
                               R"(","conformArgsToFloat":true})",
       "OSC to 127.0.0.1: " + std::to_string(other.port()) + ": true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("set_osc_settings", c.args);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, json::value(c.answer));
    const auto args = json::parse(c.args);
    EXPECT_EQ(*osc_.ip->lock(), args.at("ip").as_string().c_str());
    EXPECT_EQ(*osc_.port->lock(), args.at("port").as_string().c_str());
    EXPECT_EQ(*osc_.conform_args_to_float->lock(), args.at("conformArgsToFloat").as_bool());
  }

  // The socket was kept: the next datagram goes to the new target from the same port,
  // with its arguments unconverted although the flag is on.
  ASSERT_TRUE(call("send_osc", R"({"address":"/next","args":[2]})").has_value());
  const auto next = other.receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->from_port, first->from_port);
  EXPECT_EQ(next->bytes, packet("/next", {Arg{std::int32_t{2}}}));

  // A refused argument leaves every setting as it was.
  auto refused = call("set_osc_settings", R"({"ip":"10.9.9.9","port":"1"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "invalid args `conformArgsToFloat` for command `set_osc_settings`: command set_osc_settings missing "
            "required key conformArgsToFloat");
  EXPECT_EQ(*osc_.ip->lock(), "127.0.0.1");
}

// Tests the conversion of a single JSON value without a socket or a table. Integers that fit 32
// bits become Int, other numbers Float, texts and booleans keep their kind, and null, arrays and
// objects are refused.
TEST(OscArg, ReadsNumbersByHowTheyAreWritten) {
  struct Case {
    const char* json;
    std::optional<Arg> expected;  // none: refused
  };
  // The edges sit on both sides of the 32-bit range: 2147483647 is an Int and 2147483648 a Float.
  // Floats round, so -2147483649 becomes -2147483648.0 and the largest 64-bit value becomes 2 to
  // the power 64. 1e39 is above the largest float, about 3.4e38, and ends as infinity.
  const Case cases[] = {
      {"1", Arg{std::int32_t{1}}},
      {"-2147483648", Arg{std::int32_t{-2147483648}}},
      {"2147483647", Arg{std::int32_t{2147483647}}},
      {"2147483648", Arg{2147483648.0f}},
      {"-2147483649", Arg{-2147483648.0f}},
      {"18446744073709551615", Arg{18446744073709551615.0f}},
      {"1.0", Arg{1.0f}},
      {"0.5", Arg{0.5f}},
      {"1e3", Arg{1000.0f}},
      {"-0.0", Arg{-0.0f}},
      {"0.1", Arg{0.1f}},
      {"1e39", Arg{std::numeric_limits<float>::infinity()}},
      {"-1e39", Arg{-std::numeric_limits<float>::infinity()}},
      {"\"42\"", Arg{"42"s}},
      {"\"\"", Arg{""s}},
      {"false", Arg{false}},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto arg = pellix::read_osc_arg(json::parse(c.json));
    if (!c.expected) {
      ASSERT_FALSE(arg.has_value());
      EXPECT_EQ(arg.error(), "data did not match any variant of untagged enum OscArg");
      continue;
    }
    ASSERT_TRUE(arg.has_value()) << arg.error();
    EXPECT_EQ(arg->arg, *c.expected);
    // Negative and positive zero compare equal, so the check above cannot tell them apart and the
    // sign bit is read instead. The sv literal makes this a comparison of characters, not of
    // pointers.
    if (c.json == "-0.0"sv) {
      EXPECT_TRUE(std::signbit(std::get<float>(arg->arg.value))) << "the sign is kept";
    }
  }
}

}  // namespace
