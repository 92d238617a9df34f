// The session and rate-limiter commands through the command table, with a real WebSocket
// server on 127.0.0.1 behind ws_connect.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/async/runtime.hpp"
#include "routing/osc_output.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_test_server.hpp"

namespace pellix {
namespace {

using pellix::testing::eventually;

using namespace std::chrono_literals;
namespace json = boost::json;
namespace peer = pellix::test;

// The settings take the port of the UDP receiver, so the receiver is declared above them. The
// runtime comes first and is therefore destroyed last, after the app and state its tasks may use.
class SessionCommandsTest : public ::testing::Test {
 protected:
  SessionCommandsTest() { register_session_commands(table); }
  // Ends the session and stops the runtime while the members are still alive. Left to member
  // destruction, the app and state would go before the runtime, and a running task could still
  // reach them.
  ~SessionCommandsTest() override {
    call("ws_disconnect");
    runtime.shutdown();
  }

  // The answer as JSON text, or "error: " and the error text.
  std::string call(const std::string& name, const std::string& args = "{}") {
    // The callback shares ownership of the promise, so an answer that comes after the five-second
    // limit still finds a live object instead of a dead stack frame.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    IpcCall c{name, json::parse(args).as_object(), "main", [answered](Answer a) { answered->set_value(std::move(a)); }};
    EXPECT_TRUE(table.invoke(c, ctx));
    if (future.wait_for(5s) != std::future_status::ready) return "no answer";
    Answer answer = future.get();
    // A text answer keeps its JSON quotes, so a state reads as "disconnected" with the quotes
    // included, and an answer without a value reads as null.
    return answer ? json::serialize(*answer) : "error: " + answer.error();
  }

  // The arguments are built as a JSON object and then serialized, so quotes or backslashes in a
  // URL or token are escaped correctly.
  std::string connect(const std::string& url, const std::string& token = "t") {
    return call("ws_connect", json::serialize(json::object{{"socketUrl", url}, {"qeToken", token}}));
  }

  // The payloads of the state events so far, which the tests compare as a sequence. A test that
  // expects a change has to wait for the count first, since the session reports from the runtime's
  // threads.
  std::vector<std::string> states() const { return app.payloads("connection-state-changed"); }

  Runtime runtime{2};
  test::RecordingApp app;
  AppState state = AppState::make();
  test::UdpReceiver udp;
  OscSettings osc{"127.0.0.1", std::to_string(udp.port()), false};
  CommandTable table;
  CommandContext ctx{app, state, osc, runtime};
};

// Without a session, reading the state, reading the configuration and disconnecting still succeed,
// and only sending reports that there is no connection.
TEST_F(SessionCommandsTest, WithoutASessionEveryCommandAnswersQuietly) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"ws_get_state", "{}", R"("disconnected")"},
      {"ws_send_to_layout", R"({"message":"hi"})", "error: Not connected to layout"},
      {"get_rate_limiter_config", "{}", R"({"strategy":"none","rateMs":16,"maxQueueSize":1000,"messageTypeMap":{}})"},
      {"ws_disconnect", "{}", "null"},
      {"ws_connect", R"({"socketUrl":"ws://127.0.0.1:9"})",
       "error: invalid args `qeToken` for command `ws_connect`: command ws_connect missing required key qeToken"},
      {"ws_send_to_layout", "{}",
       "error: invalid args `message` for command `ws_send_to_layout`: command ws_send_to_layout missing required key message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.name, c.args), c.answer);
  }
  // The refused ws_connect must not have announced "connecting", nor the idle ws_disconnect a
  // "disconnected".
  EXPECT_TRUE(app.events().empty());
}

// A configuration is taken over whole or not at all, so each case checks both the answer and what
// is stored afterwards.
TEST_F(SessionCommandsTest, SetRateLimiterConfigChecksTheStrategyAndFiltersTheMappings) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
    const char* kept;  // what get_rate_limiter_config answers afterwards
  };
  const char* defaults = R"({"strategy":"none","rateMs":16,"maxQueueSize":1000,"messageTypeMap":{}})";
  // The cases share one state and build on each other: the four refused ones come first and must
  // still show the defaults. In the fifth, "/b" is dropped because "Postcard" is not the accepted
  // lower-case name, and "/a" ends as "default" because its later pair replaces "postcard". The
  // last one carries the largest unsigned 64-bit number through unchanged.
  const std::vector<Case> cases = {
      {"display name is no strategy", R"({"strategy":"Discard","rateMs":5,"maxQueueSize":5,"messageTypeMappings":[]})",
       "error: Unknown strategy: Discard", defaults},
      {"upper case", R"({"strategy":"NONE","rateMs":5,"maxQueueSize":5,"messageTypeMappings":[]})",
       "error: Unknown strategy: NONE", defaults},
      {"blank around", R"({"strategy":" none","rateMs":5,"maxQueueSize":5,"messageTypeMappings":[]})",
       "error: Unknown strategy:  none", defaults},
      {"pair of three texts", R"({"strategy":"none","rateMs":5,"maxQueueSize":5,"messageTypeMappings":[["/a","b","c"]]})",
       "error: invalid args `messageTypeMappings` for command `set_rate_limiter_config`: ", defaults},
      {"mappings filtered, last wins",
       R"({"strategy":"discard","rateMs":0,"maxQueueSize":7,"messageTypeMappings":[["/a","postcard"],["/b","Postcard"],["/a","default"]]})",
       R"("Rate limiter config updated: Discard, 0ms, max 7")",
       R"({"strategy":"discard","rateMs":0,"maxQueueSize":7,"messageTypeMap":{"/a":"default"}})"},
      {"an empty list clears the map",
       R"({"strategy":"aggregate","rateMs":18446744073709551615,"maxQueueSize":0,"messageTypeMappings":[]})",
       R"("Rate limiter config updated: Aggregate, 18446744073709551615ms, max 0")",
       R"({"strategy":"aggregate","rateMs":18446744073709551615,"maxQueueSize":0,"messageTypeMap":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = call("set_rate_limiter_config", c.args);
    // Only the start is compared, because the case with three texts in a pair gives just the
    // beginning of its error.
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    EXPECT_EQ(call("get_rate_limiter_config"), c.kept);
  }
}

// The configuration belongs to the state and not to the session: it is set before the first
// connection, changed during it and read again after it has ended.
TEST_F(SessionCommandsTest, TheConfigurationOutlivesSessions) {
  peer::WsTestServer server({{peer::accept()}});
  const std::string set = R"({"strategy":"aggregate","rateMs":40,"maxQueueSize":9,"messageTypeMappings":[["/p","postcard"]]})";
  ASSERT_EQ(call("set_rate_limiter_config", set), R"("Rate limiter config updated: Aggregate, 40ms, max 9")");
  ASSERT_EQ(connect(server.url()), "null");
  ASSERT_TRUE(app.wait_count("rate-limiter-stats", 1));
  // The counters follow this prefix and are left out here; strategy, rate and queue size are
  // enough to show that the new session took the stored values.
  EXPECT_EQ(app.payloads("rate-limiter-stats").front().rfind(R"({"strategy":"aggregate","rateMs":40,"queueSize":0,)", 0),
            0u);

  // A change reaches the running limiter.
  ASSERT_EQ(call("set_rate_limiter_config",
                 R"({"strategy":"discard","rateMs":500,"maxQueueSize":9,"messageTypeMappings":[]})"),
            R"("Rate limiter config updated: Discard, 500ms, max 9")");
  // Statistics already on their way may still carry the old values, so the newest event is polled
  // until the change appears. One event has been waited for above, so back() has something to
  // return.
  ASSERT_TRUE(eventually([&] {
    return app.payloads("rate-limiter-stats").back().rfind(R"({"strategy":"discard","rateMs":500,)", 0) == 0;
  }));

  EXPECT_EQ(call("ws_disconnect"), "null");
  EXPECT_EQ(call("get_rate_limiter_config"),
            R"({"strategy":"discard","rateMs":500,"maxQueueSize":9,"messageTypeMap":{}})");
  // Drops the first session's statistics, so that front() below can only come from the second
  // session.
  app.clear();
  ASSERT_EQ(connect(server.url()), "null");
  ASSERT_TRUE(app.wait_count("rate-limiter-stats", 1));
  // Here the whole text is compared: the second session keeps the discard strategy and the 500 ms
  // but starts with its counters at zero.
  EXPECT_EQ(app.payloads("rate-limiter-stats").front(),
            R"({"strategy":"discard","rateMs":500,"queueSize":0,"messagesQueued":0,"messagesSent":0,"messagesDiscarded":0,"messagesAggregated":0})");
}

// A second ws_connect is answered with null like a successful one but changes nothing, whether the
// first session is still connecting or already connected.
TEST_F(SessionCommandsTest, ConnectLeavesALiveSessionAlone) {
  // The delay before the handshake holds the session in "connecting" long enough for the two calls
  // that need that state.
  peer::WsTestServer first({{peer::sleep_for(300ms), peer::accept()}});
  peer::WsTestServer second({{peer::accept()}});
  ASSERT_EQ(connect(first.url()), "null");
  EXPECT_EQ(call("ws_get_state"), R"("connecting")");
  EXPECT_EQ(connect(second.url()), "null");  // while connecting
  ASSERT_TRUE(eventually([&] { return states().size() == 2; }));
  EXPECT_EQ(call("ws_get_state"), R"("connected")");
  EXPECT_EQ(connect(second.url()), "null");  // while connected
  // A wrongly opened connection would take a moment to appear, so the test waits before it checks
  // that nothing happened.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(second.connections(), 0u);

  // The message is unescaped when the arguments are read and escaped again when the answer is
  // serialized. The server must receive the plain quotes.
  EXPECT_EQ(call("ws_send_to_layout", R"({"message":"hello \"layout\""})"), R"("Sent to layout: hello \"layout\"")");
  ASSERT_TRUE(eventually([&] { return first.received().size() == 1; }));
  EXPECT_EQ(first.received().front(), R"(hello "layout")");

  EXPECT_EQ(call("ws_disconnect"), "null");
  // The repeated call also answers null, and the list below shows that it adds no second
  // "disconnected".
  EXPECT_EQ(call("ws_disconnect"), "null");
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_EQ(call("ws_get_state"), R"("disconnected")");
}

// A failed session still waits to retry, so a new ws_connect has to end it first. Otherwise both
// would report states to the same app.
TEST_F(SessionCommandsTest, ConnectReplacesAFailedSessionCompletely) {
  peer::WsTestServer failing({{peer::refuse()}});
  peer::WsTestServer working({{peer::accept()}});
  ASSERT_EQ(connect(failing.url(), "old"), "null");
  ASSERT_TRUE(eventually([&] { return states().size() == 2; }));
  ASSERT_EQ(states()[1], "error");
  ASSERT_EQ(connect(working.url(), "new"), "null");
  // Five states are two from the failed session, one "disconnected" as it is replaced, and two
  // from the new session.
  ASSERT_TRUE(eventually([&] { return states().size() == 5; }));
  // Past the old session's retry time: it neither retried nor reported anything.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "error", "disconnected", "connecting", "connected"}));
  EXPECT_EQ(failing.connections(), 1u);
  // The token travels in the query of the handshake request, so this shows that only "new" was
  // used with the second server.
  EXPECT_EQ(working.targets(), (std::vector<std::string>{"/?qeToken=new"}));
  EXPECT_EQ(call("ws_get_state"), R"("connected")");
}

}  // namespace
}  // namespace pellix
