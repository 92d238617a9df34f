// The local endpoint commands through the command table: their answers and errors, the
// status records as the interface reads them, and the HTTP poller's token from the real
// credential store (run under scripts/with-keyring.sh).
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/osc_codec.hpp"
#include "routing/osc_output.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"
#include "support/captured_output.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/keyring.hpp"
#include "support/recording_app.hpp"
#include "support/test_tokens.hpp"
#include "support/udp_peer.hpp"
#include "support/udp_sender.hpp"
#include "support/ws_test_server.hpp"
#include "tokens/tokens.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using pellix::test::HttpReply;
using pellix::test::HttpServer;
using pellix::test::UdpReceiver;
using pellix::testing::CapturedOutput;
using pellix::testing::eventually;
using pellix::testing::free_udp_port;
using pellix::testing::RecordingApp;
using pellix::testing::UdpSocketOnLoopback;

// Runs the endpoint commands by name against real loopback sockets and small test servers, and
// compares their answers as text. The fixture's parts form one path: a command acts on state_,
// outgoing OSC goes through osc_ to receiver_, and events land in app_, so a test can follow an
// action from the answer to the datagram and event it causes. The credential store is not part of
// the fixture and keeps its content between tests, so the poller tests clear the token they saved
// before they end.
pellix::TokenResponse stored_response(std::string token) {
  return pellix::TokenResponse{
      std::move(token),
      pellix::QeTokenUser{"layout", pellix::TokenPayload{"u-1", "KLD-TEST0001", {"layoutDestination"}}},
      std::nullopt};
}

class EndpointCommandsTest : public ::testing::Test {
 protected:
  // osc_ needs the port that receiver_ was given, so receiver_ has to be declared before it:
  // members are initialised in the order of declaration, whatever this list says.
  EndpointCommandsTest() : osc_("127.0.0.1", std::to_string(receiver_.port()), false) {
    pellix::register_endpoint_commands(table_);
  }

  void TearDown() override {
    call("http_poller_stop");
    call("osc_server_stop");
    server_.stop();  // ends every transfer still in flight before the runtime goes
    // Members are destroyed in reverse order, so state_ and osc_ go before runtime_. The pause
    // gives tasks that were just stopped time to finish while both still exist.
    std::this_thread::sleep_for(50ms);
    if (HasFailure()) output_.dump();
  }

  // Gives the answer as JSON text, so a string comes back with its quotes, or "error: " followed
  // by the reason.
  std::string call(const std::string& name, const std::string& args = "{}") {
    return pellix::testing::call_command(table_, ctx_, name, args);
  }

  // The expected text is made from a status record with the program's own to_json(), so a
  // comparison checks the values and not the spelling of the keys. A null last_error stands for no
  // error.
  std::string poller_status(bool running, const std::string& url, std::uint64_t interval, std::uint64_t received,
                            const char* last_error = nullptr) {
    return json::serialize(to_json(pellix::HttpPollerStatus{
        running, url, interval, received, last_error ? std::optional<std::string>(last_error) : std::nullopt}));
  }

  // Declared first, so it is constructed before all the other members and destroyed after them.
  CapturedOutput output_;
  RecordingApp app_;
  pellix::Runtime runtime_{2};
  UdpReceiver receiver_;
  HttpServer server_;
  pellix::AppState state_ = pellix::AppState::make();
  pellix::OscSettings osc_;
  pellix::CommandContext ctx_{app_, state_, osc_, runtime_};
  pellix::CommandTable table_;
};

// The local address depends on the machine, so null or any dotted group of four numbers is
// accepted, while the running flag and the port must match exactly. The doubled braces are fmt's
// escape for single ones: \d{{1,3}} reaches the regex as \d{1,3}.
std::regex osc_status(bool running, std::uint16_t port) {
  return std::regex(fmt::format(R"(\{{"running":{},"port":{},"localIp":(null|"\d{{1,3}}(\.\d{{1,3}}){{3}}")\}})",
                                running, port));
}

TEST_F(EndpointCommandsTest, OscServerStartStopAndStatus) {
  // Before the first start the status already names a port, 9001.
  EXPECT_TRUE(std::regex_match(call("osc_server_status"), osc_status(false, 9001))) << "never started";

  const std::uint16_t port = free_udp_port();
  EXPECT_EQ(call("osc_server_start", fmt::format(R"({{"port":{}}})", port)),
            fmt::format(R"("OSC server started on port {}")", port));
  EXPECT_TRUE(std::regex_match(call("osc_server_status"), osc_status(true, port)));
  // The listener reports through the application handle the command was given.
  UdpSocketOnLoopback sender;
  auto packet = pellix::osc::encode(pellix::osc::Message{"/cmd", {pellix::osc::Arg{std::int32_t{3}}}});
  ASSERT_TRUE(packet);
  ASSERT_TRUE(sender.send_to(port, *packet));
  ASSERT_TRUE(app_.wait_for("incoming-osc", 1));
  // The payload is a JSON string that holds JSON text, not an object, so it is compared with a
  // string value.
  EXPECT_EQ(app_.payloads("incoming-osc").front(), json::value(R"({"address":"/cmd","args":[3]})"));

  // A port that cannot be bound is the start's error; the listener is not marked running.
  UdpSocketOnLoopback holder;
  const std::string bind_error = fmt::format("Failed to bind 0.0.0.0:{}: Address already in use", holder.port());
  EXPECT_EQ(call("osc_server_start", fmt::format(R"({{"port":{}}})", holder.port())), "error: " + bind_error);
  EXPECT_EQ(CapturedOutput::count(output_.err(), "OSC server error: " + bind_error + "\n"), 1u);
  // The status names the port of the failed attempt, and running is false although the listener
  // had been running on another port before.
  EXPECT_TRUE(std::regex_match(call("osc_server_status"), osc_status(false, holder.port())));

  EXPECT_EQ(call("osc_server_start", fmt::format(R"({{"port":{}}})", port)),
            fmt::format(R"("OSC server started on port {}")", port));
  EXPECT_EQ(call("osc_server_stop"), R"("OSC server stopped")");
  EXPECT_EQ(call("osc_server_stop"), R"("OSC server stopped")") << "stopping a stopped listener";
  // Stopping changes only the flag: the last port is still reported, not the initial 9001.
  EXPECT_TRUE(std::regex_match(call("osc_server_status"), osc_status(false, port)));
}

// The listener is a task of its own: while the cloud session's send waits (here for the
// output's lock, which the test holds as a slow lookup of a host-name target would), a
// datagram to the listener is still reported at once. Both are started by their commands, so
// each runs where the program runs it.
TEST_F(EndpointCommandsTest, OscListenerReportsWhileASessionSendWaits) {
  // The fixture registers the endpoint commands only; ws_connect and ws_disconnect come from here.
  pellix::register_session_commands(table_);
  const std::uint16_t port = free_udp_port();
  ASSERT_EQ(call("osc_server_start", fmt::format(R"({{"port":{}}})", port)),
            fmt::format(R"("OSC server started on port {}")", port));
  // The two messages have different addresses, so what the session sends can't be confused with
  // what the listener reports.
  auto action = pellix::osc::encode(pellix::osc::Message{"/from/layout", {pellix::osc::Arg{std::int32_t{1}}}});
  auto datagram = pellix::osc::encode(pellix::osc::Message{"/to/listener", {}});
  ASSERT_TRUE(action && datagram);
  // The service accepts the connection and then sends one action, whose data field carries the OSC
  // packet in base64.
  pellix::test::WsTestServer service({{pellix::test::accept(),
                                       pellix::test::send_text(fmt::format(R"({{"action":"audienceAction","data":"{}"}})",
                                                                           pellix::base64_encode(*action)))}});
  auto reported = [&] {
    for (const auto& payload : app_.payloads("incoming-osc"))
      if (payload.is_string() && payload.as_string().find("/to/listener") != json::string::npos) return true;
    return false;
  };
  {
    // The lock is taken before the session connects, so the action can't slip out earlier. It is
    // released at the end of this block.
    auto held = osc_.socket->lock();
    const auto blocked_from = std::chrono::steady_clock::now();
    ASSERT_EQ(call("ws_connect", json::serialize(json::object{{"socketUrl", service.url()}, {"qeToken", "t"}})),
              "null");
    ASSERT_TRUE(eventually([&] { return service.connections() == 1; }));
    std::this_thread::sleep_for(300ms);  // the action is read and its send waits
    UdpSocketOnLoopback sender;
    ASSERT_TRUE(sender.send_to(port, *datagram));
    const auto sent = std::chrono::steady_clock::now();
    // The limit must stay below the time the lock is held. The lock lasts at least 1500 ms from
    // blocked_from, so a listener stuck behind the session's send could not report within this
    // second if the steps before it are quick.
    EXPECT_TRUE(eventually(reported, 1000ms)) << "the listener waited for the session's send";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1000ms);
    // Looks without waiting. If the datagram had already arrived, the send would not have been
    // blocked and the check above would prove nothing.
    EXPECT_FALSE(receiver_.receive(0ms)) << "the session's send is still waiting";
    // Sleeps until a fixed moment, so the lock is held for the full 1.5 s even when the report
    // arrives at once.
    std::this_thread::sleep_until(blocked_from + 1500ms);
  }
  auto sent_on = receiver_.receive(2s);
  ASSERT_TRUE(sent_on) << "the waiting send goes out once the lock is free";
  // The session forwards the decoded bytes exactly as they were sent.
  EXPECT_EQ(sent_on->bytes, *action);
  EXPECT_EQ(call("ws_disconnect"), "null");
}

TEST_F(EndpointCommandsTest, StartArgumentsAreCheckedBeforeTheBody) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  // Each row has one fault, in the key named last. The URL is never contacted, because the call
  // ends at the bad argument.
  const Case cases[] = {
      {"http_poller_start", R"({"intervalMs":100})", "url"},
      {"http_poller_start", R"({"url":5,"intervalMs":100})", "url"},
      {"http_poller_start", R"({"url":"http://127.0.0.1:1/"})", "intervalMs"},
      {"http_poller_start", R"({"url":"http://127.0.0.1:1/","intervalMs":-1})", "intervalMs"},
      {"http_poller_start", R"({"url":"http://127.0.0.1:1/","intervalMs":1.5})", "intervalMs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const std::string answer = call(c.command, c.args);
    const std::string prefix = fmt::format("error: invalid args `{}` for command `{}`: ", c.key, c.command);
    EXPECT_EQ(answer.rfind(prefix, 0), 0u) << answer;
    // A key whose name doesn't occur in the arguments is missing, and then the whole text is
    // known. For a value of the wrong kind the reason varies, so only the prefix is checked.
    if (std::string(c.args).find(c.key) == std::string::npos) {
      EXPECT_EQ(answer, prefix + fmt::format("command {} missing required key {}", c.command, c.key));
    }
  }
  // Both status records still show the values of endpoints that were never started, so none of the
  // refused calls left a trace.
  EXPECT_TRUE(std::regex_match(call("osc_server_status"), osc_status(false, 9001)));
  EXPECT_EQ(call("http_poller_status"), poller_status(false, "", 100, 0));
}

TEST_F(EndpointCommandsTest, HttpPollerUsesTheStoredToken) {
  PELLIX_REQUIRE_KEYRING();
  // The store may hold a token from an earlier run, and the first start below must find none.
  ASSERT_TRUE(pellix::clear_qe_token());
  const std::string url = server_.url("/osc");
  // The interval is one hour, so only the immediate first poll falls within the test. That is what
  // allows exact counts of one request and one received message.
  const std::string start_args = fmt::format(R"({{"url":"{}","intervalMs":3600000}})", url);
  EXPECT_EQ(call("http_poller_status"), poller_status(false, "", 100, 0)) << "never started";

  // Nothing stored: the read's own text, and the poller is not touched.
  EXPECT_EQ(call("http_poller_start", start_args),
            "error: No token available. Please connect first. (Failed to retrieve token: Could not retrieve token: "
            "No matching entry found in secure storage)");
  EXPECT_EQ(call("http_poller_status"), poller_status(false, "", 100, 0));
  EXPECT_TRUE(server_.requests().empty());

  const std::string token = pellix::test::make_token(pellix::test::qe_claims());
  ASSERT_TRUE(pellix::save_qe_token(stored_response(token)));
  // "AQID" is base64 for the bytes 1, 2, 3. The poller sends the decoded bytes as a datagram,
  // while its event carries the text as received.
  server_.route("/osc", HttpReply::text("AQID"));
  EXPECT_EQ(call("http_poller_start", start_args), json::serialize(json::value("HTTP poller started for " + url)));
  // The start answers before the first poll is done, so the status is asked repeatedly until the
  // message has been counted.
  ASSERT_TRUE(eventually([&] { return call("http_poller_status") == poller_status(true, url, 3600000, 1); }))
      << call("http_poller_status");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests().front().header("Authorization"), "Bearer " + token);
  auto datagram = receiver_.receive(1s);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(app_.payloads("http-poller-osc"), std::vector<json::value>{json::value("AQID")});

  // A failed token read leaves the running poller as it was.
  ASSERT_TRUE(pellix::clear_qe_token());
  const std::string other = server_.url("/other");
  EXPECT_EQ(call("http_poller_start", fmt::format(R"({{"url":"{}","intervalMs":5}})", other)).rfind(
                "error: No token available. Please connect first. (Failed to retrieve token: ", 0),
            0u);
  EXPECT_EQ(call("http_poller_status"), poller_status(true, url, 3600000, 1));

  // A stored token that would end the header line never reaches a request.
  const std::string injected = "a.b.c\r\nX-Injected: 1";
  ASSERT_TRUE(pellix::save_qe_token(stored_response(injected)));
  EXPECT_EQ(call("http_poller_start", fmt::format(R"({{"url":"{}","intervalMs":5}})", other)),
            "error: The stored token cannot be used: it holds control characters, which a request header cannot "
            "carry. Please connect again.");
  EXPECT_EQ(call("http_poller_status"), poller_status(true, url, 3600000, 1));
  // Gives a request that was wrongly sent time to arrive before the hits are counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.hits("/other"), 0u);

  EXPECT_EQ(call("http_poller_stop"), R"("HTTP poller stopped")");
  EXPECT_EQ(call("http_poller_stop"), R"("HTTP poller stopped")");
  // After the stop, the URL, interval and count remain; only running changes.
  EXPECT_EQ(call("http_poller_status"), poller_status(false, url, 3600000, 1));

  ASSERT_TRUE(pellix::clear_qe_token());
  // "a.b.c" is the part of the refused token before its line break, so the search also finds it
  // where the output escaped or cut the rest.
  for (const std::string& secret : {token, std::string("a.b.c")}) {
    EXPECT_EQ(output_.out().find(secret), std::string::npos);
    EXPECT_EQ(output_.err().find(secret), std::string::npos);
  }
}

// An interval below the poller's lower bound is taken as given and polled every 10 ms.
TEST_F(EndpointCommandsTest, HttpPollerRestartsWithTheNewUrlAndInterval) {
  PELLIX_REQUIRE_KEYRING();
  ASSERT_TRUE(pellix::save_qe_token(stored_response(pellix::test::make_token(pellix::test::qe_claims()))));
  // The first route fails each poll and the second has no body to pass on, so the received count
  // stays at 0 in both expected records.
  server_.route("/first", HttpReply::status_only(500));
  server_.route("/second", HttpReply::status_only(204));
  const std::string first = server_.url("/first");
  const std::string second = server_.url("/second");
  EXPECT_EQ(call("http_poller_start", fmt::format(R"({{"url":"{}","intervalMs":3600000}})", first)),
            json::serialize(json::value("HTTP poller started for " + first)));
  // Waiting for the error event ensures that the first poll is over before the status is read.
  ASSERT_TRUE(eventually([&] { return app_.count("http-poller-error") == 1; }));
  EXPECT_EQ(call("http_poller_status"),
            poller_status(true, first, 3600000, 0, "HTTP poll error: HTTP 500 Internal Server Error"));

  EXPECT_EQ(call("http_poller_start", fmt::format(R"({{"url":"{}","intervalMs":5}})", second)),
            json::serialize(json::value("HTTP poller started for " + second)));
  EXPECT_EQ(call("http_poller_status"), poller_status(true, second, 5, 0)) << "a start clears the last error";
  std::this_thread::sleep_for(300ms);
  // The bounds show which interval is in effect. 300 ms at 10 ms gives about 30 polls, whereas the
  // configured 5 ms would give about 60 and break the upper bound. The lower bound leaves room for
  // a slow machine.
  EXPECT_GE(server_.hits("/second"), 15u) << "about 30 polls at the 10 ms lower bound";
  EXPECT_LE(server_.hits("/second"), 33u);
  EXPECT_EQ(server_.hits("/first"), 1u) << "the first task was aborted";
  ASSERT_TRUE(pellix::clear_qe_token());
}

}  // namespace
