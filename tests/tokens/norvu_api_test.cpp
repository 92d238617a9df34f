// The layout service's API client against a fake service on loopback, the real credential
// store and a browser stand-in.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/codec/jwt.hpp"
#include "support/service_fixture.hpp"
#include "support/session_tokens.hpp"
#include "support/test_tokens.hpp"
#include "tokens/norvu_api.hpp"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::everything;
using ::testing::HasSubstr;
using testing::lines_of;
using testing::make_jwt;
using testing::session_claims;
using ::testing::StartsWith;
using testing::status_answer;
using testing::token_answer;

// ---- decoding a session token ----

TEST(SessionTokenDecoding, AcceptsOnlyWellFormedUnexpiredTokensWithoutAudience) {
  // Passing a fixed clock to the decoder makes the expiry edge exact: an "exp" of now - 60 is
  // still accepted and now - 61 is refused, however slowly the test runs.
  constexpr std::int64_t now = 1'700'000'000;
  // The claims are taken by value, so a case changes one key of its own copy and the shared claims
  // stay valid for the cases after it.
  auto with = [](boost::json::object claims, std::string_view key, boost::json::value v) {
    claims[key] = std::move(v);
    return make_jwt(claims);
  };
  const auto claims = session_claims("user", "s-1", now + 100);
  struct Case {
    const char* name;
    std::string token;
    std::string expected;  // "" for accepted
  };
  // The columns count characters from 1 up to where reading stopped, so editing a literal moves
  // them. In the token without "exp" the 64th character is the closing brace, the first place
  // where the field is known to be missing. For the numeric id, column 35 is the digit 5 itself.
  // For the repeated "type", column 24 is the closing quote of the second key, so the duplicate is
  // refused before its value is read. The short array fails at its closing bracket, character 22.
  const Case cases[] = {
      {"a user token", make_jwt(claims), ""},
      {"expired exactly 60 s ago", make_jwt(session_claims("user", "s-1", now - 60)), ""},
      {"expired 61 s ago", make_jwt(session_claims("user", "s-1", now - 61)), "JWT(ExpiredSignature)"},
      {"an audience text", with(claims, "aud", "x"), "JWT(InvalidAudience)"},
      {"an audience list", with(claims, "aud", boost::json::array{"x"}), "JWT(InvalidAudience)"},
      {"no exp", test::make_token(R"({"type":"user","properties":{"id":"a","permissions":[]},"iat":1})"),
       "JWT(JSON error: missing field `exp` at line 1 column 64)"},
      {"a negative exp", with(claims, "exp", -1),
       "JWT(JSON error: invalid value: integer `-1`, expected u64 at line 1 column 97)"},
      {"a numeric id",
       test::make_token(R"({"type":"user","properties":{"id":5,"permissions":[]},"iat":1,"exp":1700000100})"),
       "JWT(JSON error: invalid type: integer `5`, expected a string at line 1 column 35)"},
      {"type twice",
       test::make_token(
           R"({"type":"sign-in","type":"user","properties":{"id":"a","permissions":[]},"iat":1,"exp":1700000100})"),
       "JWT(JSON error: duplicate field `type` at line 1 column 24)"},
      {"id twice inside properties",
       test::make_token(
           R"({"type":"user","properties":{"id":"a","id":"b","permissions":[]},"iat":1,"exp":1700000100})"),
       "JWT(JSON error: duplicate field `id` at line 1 column 42)"},
      {"an extra key twice is ignored",
       test::make_token(
           R"({"x":1,"x":2,"type":"user","properties":{"id":"a","permissions":[]},"iat":1,"exp":1700000100})"),
       ""},
      // The record reads from an array, but a token's claims must still name their "exp".
      {"the array form", test::make_token(R"(["user",["a",["p"]],1,1700000100])"), "JWT(Missing required claim: exp)"},
      {"a short array", test::make_token(R"(["user",["a",["p"]],1])"),
       "JWT(JSON error: invalid length 3, expected struct SessionTokenInfo with 4 elements at line 1 column 22)"},
      {"one dot only", "abc.def", "JWT(InvalidToken)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_session_token(c.token, now);
    if (c.expected.empty()) {
      // The streamed operand is evaluated only when the expectation fails, so error() is not
      // called on a token that was accepted.
      EXPECT_TRUE(decoded) << debug_form(decoded.error());
    } else {
      // This has to be an ASSERT: the next line reads the error, which exists only when decoding
      // failed.
      ASSERT_FALSE(decoded);
      EXPECT_EQ(debug_form(decoded.error()), c.expected);
    }
  }
}

TEST(SessionTokenDecoding, DebugFormsOfClaimsAndErrors) {
  // The id holds quotes and a line break, which must come out escaped. The printed form therefore
  // stays on one line and a reader can see where the id ends.
  const SessionTokenInfo info{"user", {"id \"1\"\n", {"a", "b"}}, 10, 20};
  EXPECT_EQ(debug_form(info),
            "SessionTokenInfo { type: \"user\", properties: SessionTokenInfoProperties { id: \"id \\\"1\\\"\\n\", "
            "permissions: [\"a\", \"b\"] }, iat: 10, exp: 20 }");
  // Empty values keep their place in the output: an empty id is printed as a pair of quotes and an
  // empty permission list as a pair of brackets.
  EXPECT_EQ(debug_form(SessionTokenInfo{"sign-in", {"", {}}, 0, 0}),
            "SessionTokenInfo { type: \"sign-in\", properties: SessionTokenInfoProperties { id: \"\", permissions: [] "
            "}, iat: 0, exp: 0 }");
  EXPECT_EQ(debug_form(ServiceApiError::status_code(401)), "StatusCode(401)");
  EXPECT_EQ(debug_form(ServiceApiError::auth_type("gu\"est\\")), "AuthType(\"gu\\\"est\\\\\")");
  EXPECT_EQ(debug_form(ServiceApiError::jwt("ExpiredSignature")), "JWT(ExpiredSignature)");
  EXPECT_EQ(debug_form(ServiceApiError::request("timed out")), "Request(timed out)");
}

// ---- the client against the fake service ----

class ServiceClientTest : public testing::ServiceFixture {
 protected:
  // A sign-in answered at once with the user token of `id`: the browser opens once and nothing
  // is polled. Gives the user token; the client holds it.
  std::string sign_in_as_user_at_once(const std::string& id) {
    const std::string user = session_token("user", id);
    // The API key answer is needed although the sign-in is what matters here: sign_in() refuses to
    // start on a client that connect() has left without a token.
    service_.script("/auth/apikey/authorize", {token_answer(session_token("api", "k"))});
    service_.script("/auth/sign-in/authorize", {token_answer(user)});
    ServiceClient client(settings());
    client.connect();
    client.sign_in(AuthProvider::Twitch);
    // A fatal ASSERT can't be used in a function that returns a value, so a mismatch is recorded
    // here and the caller goes on with the token that was expected.
    EXPECT_EQ(client.token(), user);
    return user;
  }
};

TEST_F(ServiceClientTest, ReadsBothUrlsFromTheEnvironmentForEveryClient) {
  struct Case {
    const char* name;
    const char* api;     // nullptr: unset
    const char* socket;  // nullptr: unset
    std::string expected_api;
    std::string expected_socket;
  };
  // An empty variable counts as set and gives an empty URL, while a value that is not UTF-8 falls
  // back to the build's default as if it were unset. The byte 0xff never occurs in UTF-8, and 0xc3
  // opens a two-byte sequence that "(" cannot finish. A trailing slash is kept, so callers see the
  // value exactly as given.
  const Case cases[] = {
      {"unset", nullptr, nullptr, PELLIX_API_URL, PELLIX_SOCKET_URL},
      {"set", "http://api.invalid", "wss://socket.invalid/pr28", "http://api.invalid", "wss://socket.invalid/pr28"},
      {"set but empty", "", "", "", ""},
      {"with a trailing slash", "http://api.invalid/", "wss://socket.invalid/", "http://api.invalid/",
       "wss://socket.invalid/"},
      {"not valid UTF-8", "http://api\xff.invalid", "wss://\xc3(.invalid", PELLIX_API_URL, PELLIX_SOCKET_URL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables outlive a pass of the loop, so each pass either overwrites them (the last
    // argument 1) or removes them. Without the removal a null case would see what an earlier case
    // had set.
    c.api ? setenv("NORVU_API_URL", c.api, 1) : unsetenv("NORVU_API_URL");
    c.socket ? setenv("NORVU_SOCKET_URL", c.socket, 1) : unsetenv("NORVU_SOCKET_URL");
    // The client is built after the variables have changed, because a new client is what must pick
    // up the new values. It starts without a token and with the "api" method.
    ServiceClient client(settings());
    EXPECT_EQ(client.api_url(), c.expected_api);
    EXPECT_EQ(client.socket_url(), c.expected_socket);
    EXPECT_FALSE(client.token());
    EXPECT_EQ(client.method().name(), "api");
  }
  // Building a client must stay free of traffic: five clients were made above and the fake service
  // saw no request.
  EXPECT_TRUE(service_.requests().empty());
  // The build's default is the service's own socket address: a wss URL with the path "/pr28".
  const auto socket = boost::urls::parse_absolute_uri(PELLIX_SOCKET_URL);
  // The parsed result is read below, so a default that does not parse has to end the test here,
  // with the offending text in the message.
  ASSERT_TRUE(socket) << PELLIX_SOCKET_URL;
  EXPECT_EQ(std::string(socket->scheme()), "wss");
  EXPECT_FALSE(socket->host().empty());
  EXPECT_EQ(std::string(socket->encoded_path()), "/pr28");
  EXPECT_FALSE(socket->has_query());
}

TEST_F(ServiceClientTest, ApiKeyAuthorisationSendsOnePostWithTheKeyAndKeepsTheToken) {
  const std::string token = session_token("api", "key-session");
  service_.script("/auth/apikey/authorize", {token_answer(token)});

  ServiceClient client(settings());
  client.connect();

  ASSERT_EQ(client.token(), token);
  const auto info = decode_session_token(token);
  ASSERT_TRUE(info);
  // ElementsAre fixes the number of lines as well as their order: the URL first, then the claims,
  // and success last. Another line written by connect() would fail the test.
  EXPECT_THAT(lines_of(output_->out()),
              ElementsAre("url: " + service_.base_url(), "token_info: " + debug_form(*info), "Connect success"));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/auth/apikey/authorize");
  // The matcher expects a list with a single value, so a header sent twice fails as surely as a
  // missing one.
  EXPECT_THAT(header_values(request, "authorization"), ElementsAre(std::string("Bearer ") + testing::kTestApiKey));
  EXPECT_THAT(header_values(request, "content-type"), ElementsAre("application/json"));
  EXPECT_LT(header_position(request, "authorization"), header_position(request, "content-type"));
  EXPECT_EQ(request.body, "");
}

TEST_F(ServiceClientTest, FailedAuthorisationLeavesNoTokenAndSignInRefuses) {
  // The client decodes these tokens against its own clock, so their expiry has to be built from
  // the real time and not from a fixed number as in the decoding tests.
  const std::int64_t now = unix_now();
  // The expiry is an hour ahead so that the audience is the one thing left for the decoder to
  // object to.
  auto claims_with_audience = session_claims("api", "k", now + 3600);
  claims_with_audience["aud"] = "someone";
  const std::string bare = secret(make_jwt(session_claims("api", "k", now + 3600)));
  struct Case {
    const char* name;
    testing::ServiceAnswer answer;
    std::string error;
  };
  // The error text shows which stage refused the answer: the HTTP status, the JSON body or the
  // token inside it. In the body {"tok":"x"} the missing field is noticed at the closing brace,
  // character 11. A bare token is a JSON string, which ends after its own length plus the two
  // quotes. The expired token is 120 seconds old because anything up to 60 seconds would still be
  // accepted.
  const Case cases[] = {
      {"forbidden", status_answer(403), "StatusCode(403)"},
      {"server error", status_answer(500), "StatusCode(500)"},
      {"a body that is not an answer",
       {200, R"({"tok":"x"})"},
       "Request(error decoding response body: missing field `token` at line 1 column 11)"},
      {"a bare token as the body",
       {200, "\"" + bare + "\""},
       "Request(error decoding response body: invalid type: string, expected struct AuthResponse at line 1 column " +
           std::to_string(bare.size() + 2) + ")"},
      {"a token expired two minutes ago", token_answer(secret(make_jwt(session_claims("api", "k", now - 120)))),
       "JWT(ExpiredSignature)"},
      {"a token with an audience", token_answer(secret(make_jwt(claims_with_audience))), "JWT(InvalidAudience)"},
      {"a token that is not a token", token_answer("not-a-token"), "JWT(InvalidToken)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the lines of earlier cases out of the exact comparison
    // below.
    testing::CaseCapture output;
    service_.script("/auth/apikey/authorize", {c.answer});
    ServiceClient client(settings());
    client.connect();
    EXPECT_FALSE(client.token());
    // The sign-in is called on purpose after the failed connection. It must write its refusal and
    // return without contacting the service, which the count after the loop confirms for all the
    // cases together.
    client.sign_in(AuthProvider::Twitch);
    EXPECT_FALSE(client.token());
    EXPECT_THAT(lines_of(output.out()), ElementsAre("url: " + service_.base_url(), "Connect error; " + c.error,
                                                    "Not connected, cannot sign in."));
    for (const auto& s : secrets_) EXPECT_EQ(everything(output).find(s), std::string::npos);
  }
  EXPECT_EQ(service_.requests_to("/auth/sign-in/authorize").size(), 0u);
}

TEST_F(ServiceClientTest, TheBaseUrlIsUsedAsItStands) {
  // Both spellings of the path get a good answer, so a wrong join would still connect. What tells
  // them apart is the target the service recorded, checked at the end.
  service_.script("/auth/apikey/authorize", {token_answer(session_token("api", "k"))});
  service_.script("//auth/apikey/authorize", {token_answer(session_token("api", "k"))});
  {
    SCOPED_TRACE("empty: a bare path, which the HTTP client refuses");
    testing::CaseCapture output;
    // With an empty base the request URL is just "/auth/apikey/authorize", without scheme or host.
    // It must not be replaced by the default.
    setenv("NORVU_API_URL", "", 1);
    ServiceClient client(settings());
    client.connect();
    EXPECT_FALSE(client.token());
    const auto& lines = lines_of(output.out());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "url: ");
    // Only the start is compared: the text after "Request(" is the HTTP client's own wording.
    EXPECT_THAT(lines[1], StartsWith("Connect error; Request("));
    // This also prepares the next block, which expects exactly one recorded request: the refused
    // one must not have reached the service.
    EXPECT_TRUE(service_.requests().empty());
  }
  {
    SCOPED_TRACE("a trailing slash stays: a double slash before auth");
    setenv("NORVU_API_URL", (service_.base_url() + "/").c_str(), 1);
    ServiceClient client(settings());
    client.connect();
    EXPECT_TRUE(client.token());
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "//auth/apikey/authorize");
  }
}

TEST_F(ServiceClientTest, SignInPollsWithTheLatestTokenUntilTheUserSignsIn) {
  const std::string api = session_token("api", "key-session");
  const std::string pending = session_token("sign-in", "pending-42");
  const std::string still_pending = session_token("sign-in", "pending-42");
  const std::string user = session_token("user", "pending-42");
  service_.script("/auth/apikey/authorize", {token_answer(api)});
  service_.script("/auth/sign-in/authorize", {token_answer(pending)});
  // The answers are used up in this order. A 401 means the user has not finished, so polling goes
  // on with the same token. The third answer is a new sign-in token, which replaces the one sent
  // so far, and the user token ends the loop.
  service_.script("/auth/twitch/token",
                  {status_answer(401), status_answer(401), token_answer(still_pending), token_answer(user)});

  ServiceClient client(settings());
  client.connect();
  client.sign_in(AuthProvider::Twitch);

  ASSERT_EQ(client.token(), user);
  // After success the token has to be found in three places: in the client, in its method, which
  // has changed from "api" to "user", and in the credential store, where a later run can retrieve
  // it.
  EXPECT_EQ(client.method().name(), "user");
  EXPECT_EQ(client.method().token(), user);
  EXPECT_EQ(stored_token(), user);

  auto info = [](const std::string& t) { return "token_info: " + debug_form(*decode_session_token(t)); };
  const std::string browser_url = service_.base_url() + "/auth/twitch/authorize?id=pending-42";
  // The first three lines come from connect() and the rest from sign_in(). There are two polling
  // lines for four polls because only a 401 writes one; an answer that carries a token writes its
  // claims instead.
  EXPECT_THAT(lines_of(output_->out()),
              ElementsAre("url: " + service_.base_url(), info(api), "Connect success", "url: " + service_.base_url(),
                          info(pending), "url: " + browser_url, "Polling waiting for sing-in success",
                          "Polling waiting for sing-in success", info(still_pending), info(user), "Connect success"));
  EXPECT_THAT(browser_->calls(1), ElementsAre("1 " + browser_url));

  const auto sign_in = service_.requests_to("/auth/sign-in/authorize");
  ASSERT_EQ(sign_in.size(), 1u);
  EXPECT_THAT(header_values(sign_in[0], "authorization"), ElementsAre("Bearer " + api));
  const auto polls = service_.requests_to("/auth/twitch/token");
  ASSERT_EQ(polls.size(), 4u);
  // One entry for each poll. The third poll receives the new sign-in token, so the fourth is the
  // first to send it.
  const std::string expected_bearers[] = {pending, pending, pending, still_pending};
  // Starting from the sign-in request puts the first poll under the same rule as the others: the
  // client waits before it polls, not only between polls.
  auto previous = sign_in[0].at;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    SCOPED_TRACE("poll " + std::to_string(i));
    EXPECT_EQ(polls[i].method, "POST");
    EXPECT_THAT(header_values(polls[i], "authorization"), ElementsAre("Bearer " + expected_bearers[i]));
    EXPECT_LT(header_position(polls[i], "authorization"), header_position(polls[i], "content-type"));
    EXPECT_EQ(polls[i].body, "");
    EXPECT_GE(polls[i].at - previous, 90ms);
    previous = polls[i].at;
  }
}

TEST_F(ServiceClientTest, PollsEveryThreeSecondsByDefault) {
  const std::string user = session_token("user", "slow");
  service_.script("/auth/apikey/authorize", {token_answer(session_token("api", "k"))});
  service_.script("/auth/sign-in/authorize", {token_answer(session_token("sign-in", "slow"))});
  service_.script("/auth/twitch/token", {status_answer(401), token_answer(user)});

  auto s = settings();
  // The fixture's settings carry an interval of their own, so the default is copied back from a
  // freshly made settings object. Writing 3 seconds here would no longer test the default.
  s.poll_interval = ServiceClientSettings{}.poll_interval;
  ServiceClient client(s);
  client.connect();
  client.sign_in(AuthProvider::Twitch);
  ASSERT_EQ(client.token(), user);

  const auto sign_in = service_.requests_to("/auth/sign-in/authorize");
  const auto polls = service_.requests_to("/auth/twitch/token");
  ASSERT_EQ(sign_in.size(), 1u);
  ASSERT_EQ(polls.size(), 2u);
  // Two gaps are measured: from the sign-in request to the first poll, and from there to the
  // second. The bounds leave 0.1 s below and 1.5 s above the three seconds for timer rounding and
  // a busy machine.
  for (auto gap : {polls[0].at - sign_in[0].at, polls[1].at - polls[0].at}) {
    EXPECT_GE(gap, 2900ms);
    EXPECT_LE(gap, 4500ms);
  }
}

TEST_F(ServiceClientTest, AUserTokenAtOnceOpensTheBrowserWithTheIdAsItStandsAndNeverPolls) {
  // Shell syntax in the id must reach the browser as text and never run.
  const std::string marker = browser_->directory() + "/ran";
  // The id mixes a space, "&", ";", both kinds of quote and two forms of command substitution. If
  // a shell ever evaluated the URL, either substitution would create the marker file, whose
  // absence is checked last. The expected URL holds the id without percent-encoding.
  const std::string id = "a b&c=1;$(touch " + marker + ")`touch " + marker + "`'\"";
  const std::string user = sign_in_as_user_at_once(id);
  EXPECT_EQ(stored_token(), user);
  const std::string browser_url = service_.base_url() + "/auth/twitch/authorize?id=" + id;
  EXPECT_THAT(browser_->calls(1), ElementsAre("1 " + browser_url));
  EXPECT_THAT(lines_of(output_->out()), ::testing::Contains("url: " + browser_url));
  // A user token in the first answer leaves nothing to wait for, yet the browser is still opened,
  // as the recorded call above shows.
  EXPECT_TRUE(service_.requests_to("/auth/twitch/token").empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The service's id is quoted in the sign-in's "url: " line cut at 1,000 characters; the
// browser gets the URL whole.
TEST_F(ServiceClientTest, TheSignInUrlLineCutsTheIdOfTheService) {
  const std::string id(3000, 'i');
  sign_in_as_user_at_once(id);
  const std::string browser_url = service_.base_url() + "/auth/twitch/authorize?id=" + id;
  EXPECT_THAT(browser_->calls(1), ElementsAre("1 " + browser_url));
  // The limit applies to the whole URL and not to the id alone. The part after the base URL is 26
  // characters of path and query plus the 3000 of the id, so the count in the message is the
  // base's length plus 3026.
  const std::string line =
      "url: " + browser_url.substr(0, 1000) + fmt::format("... (cut at 1000 of {} characters)", browser_url.size());
  EXPECT_THAT(lines_of(output_->out()), ::testing::Contains(line));
}

TEST_F(ServiceClientTest, AFailedSignInEndsWithoutATokenAndKeepsTheStoredOne) {
  const std::string earlier = session_token("user", "earlier");
  struct Case {
    const char* name;
    std::vector<testing::ServiceAnswer> sign_in;
    std::vector<testing::ServiceAnswer> polls;
    const char* browser;  // nullptr: the stand-in
    std::string error;    // the end of "Connect error; " or its start when it ends in "..."
    std::size_t expected_polls;
  };
  const std::string pending = session_token("sign-in", "p");
  // The cases follow the sign-in in order: its request, the type of the token it gets, the
  // browser, then the polls. The poll count shows where the client stopped. With the answers 401
  // and 500 it is 2, since the 401 is waited out and the 500 ends the sign-in; a missing browser
  // gives 0 because it fails before the first poll.
  const Case cases[] = {
      {"a poll answered 500",
       {token_answer(pending)},
       {status_answer(401), status_answer(500)},
       nullptr,
       "StatusCode(500)",
       2},
      {"the sign-in request refused", {status_answer(403)}, {}, nullptr, "StatusCode(403)", 0},
      {"a token of another type", {token_answer(session_token("guest", "p"))}, {}, nullptr, "AuthType(\"guest\")", 0},
      {"another type after polling",
       {token_answer(pending)},
       {token_answer(session_token("admin", "p"))},
       nullptr,
       "AuthType(\"admin\")",
       1},
      {"a poll token that expired",
       {token_answer(pending)},
       {token_answer(session_token("user", "p", -120))},
       nullptr,
       "JWT(ExpiredSignature)",
       1},
      {"no browser to open",
       {token_answer(pending)},
       {},
       "/nonexistent/browser",
       "Browser(Failed to open URL in user's browser: ...",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier token is put back for each case, so the check below can't pass because of what
    // another case left in the store.
    store_token(earlier);
    service_.script("/auth/apikey/authorize", {token_answer(session_token("api", "k"))});
    service_.script("/auth/sign-in/authorize", c.sign_in);
    // Where no poll is expected the path still gets an answer, a 404, so the answers of the case
    // before it can't be used by mistake. The poll count then reveals a request that should not
    // have been made.
    service_.script("/auth/twitch/token", c.polls.empty() ? std::vector{status_answer(404)} : c.polls);
    // The service keeps its requests over the whole loop, so a case is judged by the difference
    // from this count and not by the total.
    const auto polls_before = service_.requests_to("/auth/twitch/token").size();
    if (c.browser) setenv("BROWSER", c.browser, 1);
    testing::CaseCapture output;

    ServiceClient client(settings());
    client.connect();
    client.sign_in(AuthProvider::Twitch);

    EXPECT_FALSE(client.token());
    // A failed sign-in still leaves the client on the "user" method, only without a token. Compare
    // a failed retrieval, after which the method is "api".
    EXPECT_EQ(client.method().name(), "user");
    EXPECT_EQ(stored_token(), earlier);
    const auto& lines = lines_of(output.out());
    // At least two lines are needed before the last and the one before it can be read; indexing a
    // shorter list would be undefined.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "No token to store.");
    const std::string& error_line = lines[lines.size() - 2];
    if (c.error.ends_with("...")) {
      EXPECT_THAT(error_line, StartsWith("Connect error; " + c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(error_line, "Connect error; " + c.error);
    }
    EXPECT_EQ(service_.requests_to("/auth/twitch/token").size() - polls_before, c.expected_polls);
    for (const auto& s : secrets_) EXPECT_EQ(everything(output).find(s), std::string::npos);
    browser_.emplace();
  }
}

TEST_F(ServiceClientTest, RetrieveAcceptsOnlyAStoredUnexpiredUserToken) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::vector<std::string> lines;  // "token_info" stands for the stored token's claims line
    bool accepted;
  };
  // The third argument moves the expiry relative to now. At -50 the token is still within the 60
  // seconds of grace, with 10 seconds left for the test to run; at -66 it is past them by a margin
  // that doesn't depend on rounding.
  const std::string user = session_token("user", "u");
  const std::string barely = session_token("user", "u", -50);
  const std::string pending = session_token("sign-in", "p");
  const std::string expired = session_token("user", "u", -61 - 5);
  // The two refusals after decoding differ in their output. A sign-in token decodes, so its claims
  // are written before its type is rejected, while an expired token fails in decoding and gives
  // the error line alone.
  const Case cases[] = {
      {"nothing stored", std::nullopt, {"Retrieve error; No matching entry found in secure storage"}, false},
      {"a user token", user, {"token_info"}, true},
      {"a user token expired less than 60 s ago", barely, {"token_info"}, true},
      {"a sign-in token", pending, {"token_info", "Retrieve error; expected user token"}, false},
      {"a user token expired over 60 s ago", expired, {"Retrieve error; JWT(ExpiredSignature)"}, false},
      {"a text that is no token", secret("plain text"), {"Retrieve error; JWT(InvalidToken)"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      store_token(*c.stored);
    } else {
      // The store is shared by the cases, so "nothing stored" has to be made true. This happens
      // before the capture starts, which keeps whatever the clearing writes out of the compared
      // lines.
      ServiceClient(settings()).clear_token();
    }
    testing::CaseCapture output;
    ServiceClient client(settings());
    client.retrieve_token();

    std::vector<std::string> expected;
    // The placeholder is expanded by decoding the stored token. It may therefore appear only in
    // cases that have a stored token which decodes, as both dereferences rely on that.
    for (const auto& line : c.lines)
      expected.push_back(line == "token_info" ? "token_info: " + debug_form(*decode_session_token(*c.stored)) : line);
    EXPECT_EQ(lines_of(output.out()), expected);
    EXPECT_EQ(client.token(), c.accepted ? c.stored : std::nullopt);
    EXPECT_EQ(client.method().name(), c.accepted ? "user" : "api");
    for (const auto& s : secrets_) EXPECT_EQ(everything(output).find(s), std::string::npos);
  }
}

TEST_F(ServiceClientTest, ClearForgetsTheTokenAndIsSilentWhenNothingIsStored) {
  store_token(session_token("user", "u"));
  ServiceClient client(settings());
  client.retrieve_token();
  ASSERT_TRUE(client.token());

  // Clearing has to undo the retrieval in full: the client's token, its method and the stored
  // entry. Leaving the entry would bring the token back at the next retrieval.
  client.clear_token();
  EXPECT_FALSE(client.token());
  EXPECT_EQ(client.method().name(), "api");
  EXPECT_FALSE(stored_token());

  // The capture begins after the first clearing, so the silence demanded here concerns the second
  // call alone, when the store is already empty.
  testing::CaseCapture output;
  client.clear_token();
  EXPECT_TRUE(lines_of(output.out()).empty());
}

// ---- the credential store out of reach ----

// Runs a whole sign-in and a retrieval with no credential store to be had; answers the
// mismatches, written to standard error, and their count.
int sign_in_without_store() {
  // This runs outside the fixture, so it makes its own service and browser. Both are declared
  // before the clients and outlive them.
  testing::FakeLayoutService service;
  testing::BrowserStandIn browser;
  setenv("NORVU_API_URL", service.base_url().c_str(), 1);
  const std::int64_t exp = unix_now() + 3600;
  const std::string user = testing::make_session_token("user", "s", exp);
  service.script("/auth/apikey/authorize", {token_answer(testing::make_session_token("api", "k", exp))});
  service.script("/auth/sign-in/authorize", {token_answer(user)});

  std::vector<std::string> lines;
  std::string all;
  bool signed_in_without_token = false;
  bool retrieved_nothing = false;
  {
    // The capture must end with this block. The checks below write to standard error, and while
    // the capture was active their text would not reach the parent process, which matches on it.
    testing::CaseCapture output;
    ServiceClientSettings settings;
    settings.api_key = testing::kTestApiKey;
    ServiceClient client(settings);
    client.clear_token();
    client.connect();
    client.sign_in(AuthProvider::Twitch);
    signed_in_without_token = !client.token();
    ServiceClient second(settings);
    second.retrieve_token();
    retrieved_nothing = !second.token();
    lines = lines_of(output.out());
    all = everything(output);
  }
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "mismatch: %s\n", what.c_str());
      ++failures;
    }
  };
  check(signed_in_without_token, "the sign-in kept a token it could not store");
  check(retrieved_nothing, "a token was retrieved");
  check(lines.size() == 10, "ten lines, got " + std::to_string(lines.size()));
  // The texts passed to check() are built whether or not the check holds, so the indexing needs
  // this guard and not just the reported mismatch.
  if (lines.size() == 10) {
    check(lines[0].starts_with("Clear error; "), lines[0]);
    check(lines[3] == "Connect success" && lines[7] == "Connect success", lines[3] + " / " + lines[7]);
    check(lines[6].starts_with("url: " + service.base_url() + "/auth/twitch/authorize?id=s"), lines[6]);
    check(lines[8].starts_with("Could not store token: ") ||
              lines[8].starts_with("Could not access credential storage: "),
          lines[8]);
    check(lines[9].starts_with("Retrieve error; "), lines[9]);
  }
  // Failing to store must not end in showing the token, so the whole captured output is searched
  // for it and for the API key.
  check(all.find(user) == std::string::npos, "the user token was printed");
  check(all.find(testing::kTestApiKey) == std::string::npos, "the API key was printed");
  return failures;
}

TEST(ServiceClientWithoutStore, EndsEachOperationWithALineAndNoToken) {
  // A fresh process whose session bus leads nowhere, so nothing has reached the store yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so the changed bus address doesn't reach the other tests.
  // _Exit skips the usual shutdown, which is why standard error is flushed by hand first. The
  // parent wants both exit code 0 and the message: the pattern alone would also be found in "10
  // mismatches".
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        const int failures = sign_in_without_store();
        std::fprintf(stderr, "%d mismatches\n", failures);
        std::fflush(stderr);
        std::_Exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "0 mismatches");
}

}  // namespace
}  // namespace pellix
