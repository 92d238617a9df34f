// socket_url and the session-token commands through the command table, against a fake
// layout service on loopback, the real credential store and a browser stand-in.
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "framework/app_handle.hpp"
#include "platform/async/runtime.hpp"
#include "routing/osc_output.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"
#include "shell/commands/session_token_commands.hpp"
#include "support/service_fixture.hpp"
#include "support/silent_app.hpp"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::everything;
using testing::lines_of;
using testing::status_answer;
using testing::token_answer;
using testing::SilentApp;

class SessionTokenCommandsTest : public testing::ServiceFixture {
 protected:
  // The base is set up first, before its settings are handed to the registration.
  void SetUp() override {
    ServiceFixture::SetUp();
    register_session_token_commands(table_, settings());
  }

  // Invokes a command and waits (bounded) for its answer.
  Answer call(const std::string& name, std::chrono::milliseconds limit = 10s) {
    // The wait is bounded, and on a timeout the function returns an error instead of calling
    // get(), which would block for as long as the answer is missing.
    auto answer = start(name);
    if (answer.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer within " << limit.count() << " ms";
      return fail("no answer");
    }
    return answer.get();
  }

  // Returns without waiting, so that a test can look at the program while the command is still
  // running. The callback shares the promise because it may run long after this function has
  // returned. An answer given before get_future is called is not lost, as the promise keeps it.
  std::future<Answer> start(const std::string& name) {
    auto promise = std::make_shared<std::promise<Answer>>();
    IpcCall ipc{name, boost::json::object{{"state", 1}}, "main",
                [promise](Answer a) { promise->set_value(std::move(a)); }};
    EXPECT_TRUE(table_.invoke(ipc, ctx_));
    return promise->get_future();
  }

  // Scripts the three requests of a sign-in: the API key is exchanged for a token, a pending
  // sign-in is opened, and the last address is polled until the user's token comes.
  void script_sign_in(const std::string& api, const std::string& pending, std::vector<testing::ServiceAnswer> polls) {
    service_.script("/auth/apikey/authorize", {token_answer(api)});
    service_.script("/auth/sign-in/authorize", {token_answer(pending)});
    service_.script("/auth/twitch/token", std::move(polls));
  }

  SilentApp app_;
  AppState state_ = AppState::make();
  OscSettings osc_;
  Runtime runtime_{2};
  CommandContext ctx_{app_, state_, osc_, runtime_};
  CommandTable table_;
};

// The commands were registered once in SetUp, before the variable is changed here, so the
// differing answers show that it is read at the time of the call.
TEST_F(SessionTokenCommandsTest, SocketUrlAnswersTheEnvironmentOrTheBuildsDefault) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::string expected;
  };
  // Unset and empty are different cases: an empty variable is answered as an empty text and does
  // not fall back to the default.
  const Case cases[] = {
      {"unset", nullptr, PELLIX_SOCKET_URL},
      {"set", "wss://socket.invalid/pr28", "wss://socket.invalid/pr28"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.value ? setenv("NORVU_SOCKET_URL", c.value, 1) : unsetenv("NORVU_SOCKET_URL");
    // A new capture for each round keeps the printed line of one case out of the next.
    testing::CaseCapture output;
    auto answer = call("socket_url");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, boost::json::value(c.expected));
    EXPECT_THAT(lines_of(output.out()), ElementsAre("socket_url: " + c.expected));
  }
  // The address is answered from local values alone, without asking the service.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SessionTokenCommandsTest, GetSessionTokenSignsInStoresAndRetrieveAnswersTheSameToken) {
  const std::string user = session_token("user", "s");
  // The 401 means that the user has not finished signing in. The command has to poll again after
  // it and take the token from the second answer.
  script_sign_in(session_token("api", "k"), session_token("sign-in", "s"), {status_answer(401), token_answer(user)});

  auto answer = call("get_session_token");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, boost::json::value(user));
  EXPECT_EQ(stored_token(), user);
  // The browser is opened once, not once per poll, and the id in the address is that of the
  // pending sign-in and not the API token's "k".
  EXPECT_THAT(browser_->calls(1), ElementsAre("1 " + service_.base_url() + "/auth/twitch/authorize?id=s"));

  auto retrieved = call("retrieve_session_token");
  ASSERT_TRUE(retrieved);
  EXPECT_EQ(*retrieved, boost::json::value(user));
}

// A failed sign-in is not an error for the caller: the command succeeds with an empty text, and
// the reason appears only in the printed lines.
TEST_F(SessionTokenCommandsTest, GetSessionTokenThatFailsAnswersEmptyAndLeavesNothingStored) {
  struct Case {
    const char* name;
    testing::ServiceAnswer api_key;
    std::vector<testing::ServiceAnswer> polls;
    std::vector<std::string> tail;  // the last printed lines
  };
  // The first case stops before a sign-in is opened. The second gets as far as polling, where 401
  // means wait and 500 ends the attempt.
  const Case cases[] = {
      {"API-key authorisation refused",
       status_answer(403),
       {},
       {"Connect error; StatusCode(403)", "Not connected, cannot sign in."}},
      {"sign-in poll fails",
       token_answer(session_token("api", "k")),
       {status_answer(401), status_answer(500)},
       {"Polling waiting for sing-in success", "Connect error; StatusCode(500)", "No token to store."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier token has to be there, or the check below for an empty store would pass without
    // the command having removed anything.
    store_token(session_token("user", "earlier"));
    service_.script("/auth/apikey/authorize", {c.api_key});
    service_.script("/auth/sign-in/authorize", {token_answer(session_token("sign-in", "s"))});
    // The first case lists no polls, so a 404 is scripted in their place.
    service_.script("/auth/twitch/token", c.polls.empty() ? std::vector{status_answer(404)} : c.polls);
    testing::CaseCapture output;

    auto answer = call("get_session_token");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, boost::json::value(""));
    // The earlier token went first, whatever became of the sign-in.
    EXPECT_FALSE(stored_token());
    const auto& lines = lines_of(output.out());
    // The subtraction below would step in front of the first line if fewer lines were printed than
    // the tail holds.
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector(lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), lines.end()), c.tail);
    // None of the strings held in secrets_ may turn up in the captured output, even on the failing
    // paths.
    for (const auto& s : secrets_) EXPECT_EQ(everything(output).find(s), std::string::npos);
  }
}

// The sign-in can last as long as the user takes, so it must block neither the thread that invokes
// the command nor the runtime's workers.
TEST_F(SessionTokenCommandsTest, GetSessionTokenAnswersLaterAndHoldsNeitherTheCallerNorTheRuntime) {
  const std::string user = session_token("user", "s");
  // With 401 as the only scripted answer the sign-in stays open until the script is changed
  // further down.
  script_sign_in(session_token("api", "k"), session_token("sign-in", "s"), {status_answer(401)});

  const auto started = std::chrono::steady_clock::now();
  auto pending = start("get_session_token");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);

  // While the sign-in polls, the caller's thread and the runtime's workers stay free.
  const auto polling_deadline = std::chrono::steady_clock::now() + 5s;
  // Two requests show that the command is really in its polling loop and not just at its first
  // try. The deadline keeps a broken sign-in from hanging the test.
  while (service_.requests_to("/auth/twitch/token").size() < 2 && std::chrono::steady_clock::now() < polling_deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(service_.requests_to("/auth/twitch/token").size(), 2u);
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(call("socket_url", 1s));
  // A task posted from outside has to run within a second while the sign-in is still open, which
  // it could not if polling held the workers.
  std::promise<void> ran;
  boost::asio::post(runtime_.executor(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(1s), std::future_status::ready);

  // From here on a poll gets the token, and the command that is still pending has to pick it up by
  // itself.
  service_.script("/auth/twitch/token", {token_answer(user)});
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto answer = pending.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, boost::json::value(user));
}

// The two commands treat an empty store differently: retrieving prints the store's message and
// answers an empty text, while clearing counts as done and prints nothing.
TEST_F(SessionTokenCommandsTest, RetrieveAndClearWithNothingStored) {
  {
    SCOPED_TRACE("retrieve_session_token");
    testing::CaseCapture output;
    auto answer = call("retrieve_session_token");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, boost::json::value(""));
    EXPECT_THAT(lines_of(output.out()), ElementsAre("Retrieve error; No matching entry found in secure storage"));
  }
  {
    SCOPED_TRACE("clear_session_token");
    testing::CaseCapture output;
    auto answer = call("clear_session_token");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(everything(output).empty());
  }
}

// The store is checked directly as well as through the command, because retrieving answers an
// empty text for a failed read too.
TEST_F(SessionTokenCommandsTest, ClearForgetsAStoredTokenSoRetrieveAnswersEmpty) {
  store_token(session_token("user", "u"));
  auto cleared = call("clear_session_token");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  EXPECT_FALSE(stored_token());
  auto retrieved = call("retrieve_session_token");
  ASSERT_TRUE(retrieved);
  EXPECT_EQ(*retrieved, boost::json::value(""));
}

}  // namespace
}  // namespace pellix
