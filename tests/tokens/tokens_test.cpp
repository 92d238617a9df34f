/*
 * Follows a QE token through decoding, the permission check, extraction from text, the credential
 * store and the commands that expose these steps. The store tests share one real keyring entry, so
 * they clear it when they finish. Tests that need a broken, held or silent store come in pairs: a
 * parent test runs this same program again with PELLIX_TOKENS_CHILD set and a filter for one child
 * test, then judges the child by its exit code and output. The child points
 * DBUS_SESSION_BUS_ADDRESS elsewhere, or is started with it changed, which leaves the parent's own
 * session untouched.
 */
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/codec/jwt.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/system/credential_store.hpp"
#include "routing/osc_output.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"
#include "support/child_process.hpp"
#include "support/held_secret_service.hpp"
#include "support/keyring.hpp"
#include "support/stoppable_keyring.hpp"
#include "support/test_runtime.hpp"
#include "support/test_tokens.hpp"
#include "support/captured_output.hpp"
#include "tokens/tokens.hpp"

namespace pellix {
namespace {

namespace json = boost::json;
using test::base64url;
using test::make_token;
using test::qe_claims;
using ::testing::HasSubstr;
using ::testing::Not;

// The parent tests set this variable when they start the program again. Child tests skip
// themselves without it, so a plain run of the whole suite never runs them against the user's own
// session bus, and parent tests skip themselves with it, so a child cannot start further children.
bool in_child() { return std::getenv("PELLIX_TOKENS_CHILD") != nullptr; }

// The child process runs only the unreachable-store test.
#define REQUIRE_KEYRING()              \
  do {                                 \
    PELLIX_REQUIRE_KEYRING();          \
    if (in_child()) GTEST_SKIP();      \
  } while (0)

// Starts with a comma because the result is appended after other claims inside an object. The
// offset is in seconds from now: -50 gives an expiry fifty seconds in the past.
std::string exp_claim(std::int64_t offset) { return R"(,"exp":)" + std::to_string(unix_now() + offset); }

// The signature is not verified: an empty one and a random one both decode. The two expiry cases
// put the leeway between 50 and 70 seconds. An exp that is text, a far nbf and a numeric aud are
// passed over, while an aud that is a text or a list is refused. With four parts the split is made
// from the right, so the header part still holds a dot: its 15 bytes encode to 20 characters, and
// offset 20 is that dot.
TEST(DecodeQeToken, AppliesTheTokenRules) {
  const std::string good = qe_claims();
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: decodes
  } cases[] = {
      {"plain", make_token(good), ""},
      {"empty signature", make_token(good, R"({"alg":"HS256"})", ""), ""},
      {"random signature", make_token(good, R"({"alg":"PS512"})", "r4nd0m-_%sig"), ""},
      {"four parts", make_token(good, R"({"alg":"PS512"})", "x.y"), "JWT decode error: Base64 error: invalid symbol at offset 20"},
      {"expired within the leeway", make_token(qe_claims(R"(["layoutDestination"])", exp_claim(-50))), ""},
      {"expired beyond the leeway", make_token(qe_claims(R"(["layoutDestination"])", exp_claim(-70))),
       "JWT decode error: ExpiredSignature"},
      {"exp as text", make_token(qe_claims(R"(["layoutDestination"])", R"(,"exp":"0")")), ""},
      {"nbf far ahead", make_token(qe_claims(R"(["layoutDestination"])", exp_claim(0) + R"(,"nbf":99999999999)")), ""},
      {"aud text", make_token(qe_claims(R"([])", R"(,"aud":"x")")), "JWT decode error: InvalidAudience"},
      {"aud list", make_token(qe_claims(R"([])", R"(,"aud":["x"])")), "JWT decode error: InvalidAudience"},
      {"aud number", make_token(qe_claims(R"([])", R"(,"aud":5)")), ""},
      {"single dot", "abc.def", "JWT decode error: InvalidToken"},
      {"empty", "", "JWT decode error: InvalidToken"},
      {"padded claims", base64url(R"({"alg":"HS256"})") + "." + base64url(good) + "=.s",
       "JWT decode error: Base64 error: invalid symbol at offset " + std::to_string(base64url(good).size())},
      {"alg none", make_token(good, R"({"alg":"none"})"),
       "JWT decode error: JSON error: unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, "
       "`ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA` at line 1 column 13"},
      {"numeric layout id", make_token(R"({"type":"t","properties":{"id":"i","layoutId":7,"permissions":[]}})"),
       "JWT decode error: JSON error: invalid type: integer `7`, expected a string at line 1 column 47"},
      {"claims not JSON", make_token("not json"), "JWT decode error: JSON error: expected ident at line 1 column 2"},
      {"claims without properties", make_token(R"({"type":"t"})"),
       "JWT decode error: JSON error: missing field `properties` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = decode_qe_token(c.token);
    // An empty error text marks a case that must decode. Those cases take their claims from
    // qe_claims, so they share one layout id, and comparing it shows that the claims part was
    // really read.
    if (c.error.empty()) {
      ASSERT_TRUE(user) << user.error();
      EXPECT_EQ(user->properties.layoutId, "KLD-TEST0001");
    } else {
      ASSERT_FALSE(user);
      EXPECT_EQ(user.error(), c.error);
    }
  }
}

// The comparison is by exact bytes, with no trimming and no folding of case, and the position in
// the list does not matter.
TEST(DecodeQeToken, PermissionRuleWantsTheExactWordAnywhere) {
  struct Case {
    const char* name;
    std::vector<std::string> permissions;
    bool passes;
  } cases[] = {
      {"empty", {}, false},
      {"other case", {"LayoutDestination"}, false},
      {"trailing blank", {"layoutDestination "}, false},
      {"second of two", {"audience", "layoutDestination"}, true},
      {"only one", {"layoutDestination"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_required_permission(QeTokenUser{"t", TokenPayload{"i", "l", c.permissions}}), c.passes);
  }
}

// The key is matched without looking at what stands before it, so access_token is accepted, but
// its case counts, so accessToken is not. A colon and an opening quote are required and a closing
// quote is not. Three dotted runs are taken, so a1.b_2.c-3.d4 yields a1.b_2.c-3, and two runs are
// too few.
TEST(ExtractToken, TakesTheFirstTokenLookingMember) {
  struct Case {
    const char* name;
    std::string text;
    Result<std::string> expected;
  } cases[] = {
      {"json member", R"(x = {"token": "aa.bb.cc"})", std::string("aa.bb.cc")},
      {"single quotes, four runs", "{token:'a1.b_2.c-3.d4'}", std::string("a1.b_2.c-3")},
      {"tail of a longer name", R"("access_token":"h.c.s")", std::string("h.c.s")},
      {"quote after the key", R"('token' : "h.c.s")", std::string("h.c.s")},
      {"unicode blank before the colon", "token\xC2\xA0: \"h.c.s\"", std::string("h.c.s")},
      {"no closing quote", R"(token: "h.c.s)", std::string("h.c.s")},
      {"first of two", R"(token:"a.a.a", token:"b.b.b")", std::string("a.a.a")},
      {"equals sign", R"(token = "h.c.s")", fail("Token not found")},
      {"no opening quote", R"(token: h.c.s)", fail("Token not found")},
      {"capital T", R"(accessToken: "h.c.s")", fail("Token not found")},
      {"two runs only", R"(token: "h.c")", fail("Token not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_token(c.text), c.expected);
  }
}

// Writes a raw value into the QE token's entry, as an older version or another tool might.
void store_raw(std::string_view value) {
  // Goes round write_token_response so that malformed values can be stored. A failed ASSERT here
  // leaves only this helper; the calling test goes on to its next statement.
  auto entry = CredentialEntry::open("NorvuPellix", "QeToken");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->write(value));
}

// The default token has three parts but is not a decodable one. That suffices for store_qe_token,
// which keeps the response without decoding the token inside it.
TokenResponse response_with(std::optional<std::string> socket_url, std::string token = "h.c.s") {
  return TokenResponse{std::move(token), QeTokenUser{"layout", TokenPayload{"u-1", "KLD-1", {"layoutDestination"}}},
                       std::move(socket_url)};
}

TEST(QeTokenStore, StoreRetrieveReplaceAndClear) {
  REQUIRE_KEYRING();
  // The first clear removes whatever an earlier run left behind, so that the retrieval below
  // really finds nothing.
  ASSERT_TRUE(clear_qe_token());
  ASSERT_TRUE(clear_qe_token()) << "clearing nothing is done too";
  auto missing = retrieve_qe_token();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to retrieve token: Could not retrieve token: No matching entry found in secure storage");

  ASSERT_TRUE(store_qe_token(response_with("wss://first.example/pr28")));
  // The second response has no socket URL. Storing it must replace the whole entry, so the URL of
  // the first one may not show up again in what is read back.
  ASSERT_TRUE(store_qe_token(response_with(std::nullopt, "a.b.c")));
  EXPECT_EQ(retrieve_qe_token(), response_with(std::nullopt, "a.b.c"));
  // Reads the entry without the token reader, to fix the stored form itself: it is exactly the
  // writer's text, with an absent socket URL spelled out as null.
  auto raw = CredentialEntry::open("NorvuPellix", "QeToken")->read();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, write_token_response(response_with(std::nullopt, "a.b.c")));
  EXPECT_THAT(*raw, HasSubstr(R"("socket_url":null)"));

  ASSERT_TRUE(clear_qe_token());
  EXPECT_FALSE(retrieve_qe_token());
}

TEST(QeTokenStore, StoredValuesThatAreNotAResponse) {
  REQUIRE_KEYRING();
  const std::string user = R"({"type":"u","properties":{"id":"i","layoutId":"l","permissions":[]}})";
  struct Case {
    const char* name;
    std::string stored;
    // Two layers: the outer Result says whether retrieval succeeds, the inner optional which
    // socket URL it then yields. A missing member and a null both give a success holding nothing,
    // and an empty text stays an empty text.
    Result<std::optional<std::string>> socket_url;
  } cases[] = {
      {"not JSON", "plain text", fail("Failed to retrieve token: Failed to parse stored token: expected value at line 1 column 1")},
      {"no payload", R"({"token":"t"})",
       fail("Failed to retrieve token: Failed to parse stored token: missing field `payload` at line 1 column 13")},
      {"token twice", R"({"token":"t","payload":)" + user + R"(,"token":"u"})",
       fail("Failed to retrieve token: Failed to parse stored token: duplicate field `token` at line 1 column 99")},
      {"no socket_url member", R"({"token":"t","payload":)" + user + "}", std::optional<std::string>()},
      {"null socket_url", R"({"token":"t","payload":)" + user + R"(,"socket_url":null})", std::optional<std::string>()},
      {"empty socket_url", R"({"token":"t","payload":)" + user + R"(,"socket_url":""})", std::optional<std::string>("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No clearing is needed between cases, since each write replaces the entry. The columns in the
    // messages count from the start of the stored text: the second token key ends at column 99.
    store_raw(c.stored);
    auto read = retrieve_qe_token();
    // This tests the outer Result, not the optional inside it, so the cases with an absent URL
    // take the success branch below.
    if (!c.socket_url) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.socket_url.error());
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->socket_url, *c.socket_url);
    }
  }
  ASSERT_TRUE(clear_qe_token());
}

TEST(ParseTokenDirect, TrimsChecksStoresAndNeverShowsTheToken) {
  REQUIRE_KEYRING();
  const std::string token = make_token(qe_claims(R"(["viewer","layoutDestination"])", exp_claim(3600)));
  // Well formed and decodable, but without layoutDestination, so it gets past decoding and is
  // stopped by the permission rule.
  const std::string refused = make_token(qe_claims(R"(["viewer"])"));
  // Capturing starts before the first call that handles a token. Results are only collected until
  // the capture ends, and most checks wait until then, because a failed comparison prints its
  // values and would put the token into the very output being searched.
  pellix::testing::capture_stdout();
  pellix::testing::capture_stderr();

  // An older response with a socket URL is put in place first, so that the later comparison also
  // proves that parsing replaced it and did not carry its URL over.
  ASSERT_TRUE(store_qe_token(response_with("wss://old.example/pr28")));
  // The blanks to be trimmed include a Unicode one, the three-byte em space at the end, which a
  // trim limited to ASCII would leave attached to the signature.
  auto parsed = parse_token_direct(" \n\t" + token + "\r\n \xE2\x80\x83");
  auto stored = retrieve_qe_token();

  // A refused token leaves the stored one in place.
  auto no_permission = parse_token_direct(refused);
  auto after_refusal = retrieve_qe_token();

  struct Case {
    const char* name;
    std::string input;
    const char* error;
  } failures[] = {
      {"single dot", "abc.def", "Invalid token format: JWT decode error: InvalidToken"},
      {"empty", "", "Invalid token format: JWT decode error: InvalidToken"},
      {"blanks only", " \n\t ", "Invalid token format: JWT decode error: InvalidToken"},
      {"expired", make_token(qe_claims(R"(["layoutDestination"])", exp_claim(-3600))),
       "Invalid token format: JWT decode error: ExpiredSignature"},
  };
  std::vector<Result<TokenResponse>> failed;
  // Kept in the same order as the table above, since the checks further down pair the two by
  // index.
  for (const auto& c : failures) failed.push_back(parse_token_direct(c.input));

  const std::string out = pellix::testing::captured_stdout();
  const std::string err = pellix::testing::captured_stderr();

  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->token, token);
  EXPECT_EQ(parsed->socket_url, std::nullopt);
  EXPECT_EQ(parsed->payload.properties.permissions, (std::vector<std::string>{"viewer", "layoutDestination"}));
  EXPECT_EQ(stored, *parsed);
  EXPECT_THAT(json_write(token_response_json(*parsed)), HasSubstr(R"("socket_url":null)"));

  ASSERT_FALSE(no_permission);
  EXPECT_EQ(no_permission.error(), "This token does not have the required 'layoutDestination' permission");
  EXPECT_EQ(after_refusal, *parsed);

  for (std::size_t i = 0; i < failed.size(); ++i) {
    SCOPED_TRACE(failures[i].name);
    ASSERT_FALSE(failed[i]);
    EXPECT_EQ(failed[i].error(), failures[i].error);
    EXPECT_THAT(failed[i].error(), Not(HasSubstr(base64url(qe_claims()))));
  }
  for (const auto& secret : {token, refused}) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
    EXPECT_THAT(err, Not(HasSubstr(secret)));
    // The last part is also looked for alone, with its dot, so that output showing just the end of
    // a token is caught too. For h.c.s this would be the text .s.
    EXPECT_THAT(out + err, Not(HasSubstr(secret.substr(secret.rfind('.')))));
  }
  ASSERT_TRUE(clear_qe_token());
}

// The credential store unreachable: runs in a child whose session bus address leads nowhere.
TEST(QeTokenStoreUnreachable, EveryOperationNamesItsStep) {
  if (!in_child()) GTEST_SKIP() << "runs only as the child of QeTokenStore.Unreachable";
  // The bus address names a socket path that does not exist, so connecting fails at once with this
  // system message. Each operation puts its own two prefixes before the same cause.
  const std::string cause = "Platform secure storage failure: Could not connect: No such file or directory";
  EXPECT_EQ(store_qe_token(response_with(std::nullopt)).error(), "Failed to store token: Could not store token: " + cause);
  EXPECT_EQ(retrieve_qe_token().error(), "Failed to retrieve token: Could not retrieve token: " + cause);
  EXPECT_EQ(clear_qe_token().error(), "Failed to clear token: Could not clear token: " + cause);
  const std::string token = make_token(qe_claims());
  // The token decodes and has the permission, so parsing gets as far as the store. The error is
  // the same as that of store_qe_token, without the prefix for an invalid format.
  EXPECT_EQ(parse_token_direct(token).error(), "Failed to store token: Could not store token: " + cause);
}

TEST(QeTokenStore, Unreachable) {
  if (in_child()) GTEST_SKIP();
  auto child = test::run_self("QeTokenStoreUnreachable.*",
                              {{"PELLIX_TOKENS_CHILD", "1"},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pellix-no-bus"}},
                              30);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // The exit code alone is not enough, because a run in which the filter matched nothing or the
  // test skipped itself also ends with 0. Only the count of one shows that the checks ran.
  EXPECT_THAT(child.output, HasSubstr("[  PASSED  ] 1 test"));
  EXPECT_THAT(child.output, Not(HasSubstr(make_token(qe_claims()))));
}

// ---- the commands, through the dispatcher ----

class SilentApp : public AppHandle {
 public:
  // Events are dropped; these tests look at the answers given to the calls.
  void emit(std::string_view, json::value) override {}
};

class TokenCommands : public ::testing::Test {
 protected:
  // Turns a command that may answer on another thread into a plain call that waits up to 30
  // seconds. The two failures of the helper itself, an unknown command and a missing answer, have
  // short texts of their own, so they are not mistaken for an error of the command.
  Answer call(std::string name, std::string args_json) {
    std::promise<Answer> answer;
    IpcCall ipc{std::move(name), json::parse(args_json).as_object(), "main",
                [&answer](Answer a) { answer.set_value(std::move(a)); }};
    if (!table_.invoke(ipc, ctx_)) return fail("not handled");
    // Taking the future after the call is fine even when the command has answered already, since
    // the promise keeps the value until it is asked for.
    auto future = answer.get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("no answer");
    return future.get();
  }

  SilentApp app_;
  AppState state_ = AppState::make();
  OscSettings osc_;
  // Members are initialised in the order of their declaration, so the app, state and settings have
  // to stay above the context that is built from them.
  CommandContext ctx_{app_, state_, osc_, test::test_runtime()};
  CommandTable table_ = make_command_table();
};

// No keyring is required here, because the commands fail on their arguments before they reach the
// store. A missing key and a null value are told apart in the message. With a wrong token and a
// wrong payload together the payload is named, as arguments arrive as parsed values, which are
// visited by ascending key.
TEST_F(TokenCommands, ArgumentsAreReadBeforeTheBodyRuns) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"no response", "store_qe_token", "{}",
       "invalid args `response` for command `store_qe_token`: command store_qe_token missing required key response"},
      {"null response", "store_qe_token", R"({"response":null})",
       "invalid args `response` for command `store_qe_token`: invalid type: null, expected struct TokenResponse"},
      {"text response", "store_qe_token", R"({"response":"t"})",
       "invalid args `response` for command `store_qe_token`: invalid type: string \"t\", expected struct TokenResponse"},
      {"payload checked first", "store_qe_token", R"({"response":{"token":1,"payload":[]}})",
       "invalid args `response` for command `store_qe_token`: invalid length 0, expected struct QeTokenUser with 2 "
       "elements"},
      {"no token", "parse_token_direct", "{}",
       "invalid args `token` for command `parse_token_direct`: command parse_token_direct missing required key token"},
      {"no url", "fetch_token_from_url", R"({"link":"x"})",
       "invalid args `url` for command `fetch_token_from_url`: command fetch_token_from_url missing required key url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST_F(TokenCommands, StoreRetrieveAndClearAnswerJson) {
  REQUIRE_KEYRING();
  // The extra member is accepted on the way in and must be gone from the retrieved answer, which
  // is written from the record and not from the original text.
  const std::string response =
      R"({"token":"h.c.s","payload":{"type":"layout","properties":{"id":"u","layoutId":"KLD-1","permissions":[]}},)"
      R"("socket_url":"wss://s.example/pr28","extra":1})";
  auto stored = call("store_qe_token", R"({"response":)" + response + "}");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->is_null());

  auto retrieved = call("retrieve_qe_token", R"({"ignored":true})");
  ASSERT_TRUE(retrieved) << retrieved.error();
  EXPECT_EQ(json_write(*retrieved),
            R"({"token":"h.c.s","payload":{"type":"layout","properties":{"id":"u","layoutId":"KLD-1","permissions":[]}},)"
            R"("socket_url":"wss://s.example/pr28"})");

  auto cleared = call("clear_qe_token", "{}");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->is_null());
  auto gone = call("retrieve_qe_token", "{}");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Failed to retrieve token: Could not retrieve token: No matching entry found in secure storage");

  const std::string token = make_token(qe_claims());
  auto parsed = call("parse_token_direct", R"({"token":")" + token + R"("})");
  ASSERT_TRUE(parsed) << parsed.error();
  // The member has to be present and null. If it were left out, at() would throw and the test
  // would fail.
  EXPECT_TRUE(parsed->as_object().at("socket_url").is_null());
  EXPECT_EQ(parsed->as_object().at("token").as_string(), token);
  ASSERT_TRUE(call("clear_qe_token", "{}"));
}

// A keyring that holds its answer (its unlock prompt left open): every command that reaches the
// credential store answers later, and the dispatcher, which the main loop runs, is free at
// once. Runs in a child whose session bus is the stand-in's own.
TEST(TokenCommandsHeldStoreChild, NoCommandWaitsForTheStoreOnTheMainLoop) {
  if (!in_child()) GTEST_SKIP() << "runs only as the child of TokenCommandsHeldStore.MainLoopStaysFree";
  test::HeldSecretService service;
  if (service.address().empty()) GTEST_SKIP() << "no private bus: " << service.error();
  // Has to come before the first command, so that the connection to the store is made to the
  // private bus and not to the user's own.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", service.address().c_str(), 1), 0);

  // A call made on the caller's thread (the fault) ends once the store answers; the hold ends
  // after 4 s at the latest, so that such a call cannot hang the test.
  std::mutex mutex;
  std::condition_variable wake;
  bool release_now = false;
  std::thread releaser([&] {
    std::unique_lock lock(mutex);
    // The predicate covers both a wake-up without cause and a notification sent before this thread
    // began to wait: in either case the flag decides. When the 4 seconds run out, the hold is
    // released all the same.
    wake.wait_for(lock, std::chrono::seconds(4), [&] { return release_now; });
    service.release();
  });

  SilentApp app;
  AppState state = AppState::make();
  OscSettings osc;
  CommandContext ctx{app, state, osc, test::test_runtime()};
  const CommandTable table = make_command_table();
  const std::string token = make_token(qe_claims());
  const std::string response =
      R"({"token":"h.c.s","payload":{"type":"layout","properties":{"id":"u","layoutId":"KLD-1","permissions":[]}}})";
  struct Case {
    const char* command;
    std::string args;
    // Just the beginning is compared, since the cause that follows is not what this test is about.
    // The two session token commands do not pass the failure on: they answer an empty text and
    // null.
    const char* answer_start;  // of the answer's text once the store fails
  } cases[] = {
      {"parse_token_direct", R"({"token":")" + token + R"("})", "error: Failed to store token: "},
      {"store_qe_token", R"({"response":)" + response + "}", "error: Failed to store token: "},
      {"retrieve_qe_token", "{}", "error: Failed to retrieve token: "},
      {"clear_qe_token", "{}", "error: Failed to clear token: "},
      {"retrieve_session_token", "{}", "\"\""},
      {"clear_session_token", "{}", "null"},
  };
  std::vector<std::future<Answer>> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The answer arrives long after this round of the loop has ended, so the callback shares
    // ownership of the promise and keeps it alive.
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    IpcCall ipc{c.command, json::parse(c.args).as_object(), "main",
                [promise](Answer a) { promise->set_value(std::move(a)); }};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(table.invoke(ipc, ctx));
    // A call that waited for the store on this thread would last until the hold ends, up to 4
    // seconds, so a limit of 1 second tells the two apart while leaving room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // The first call waits in the store, the others behind it; the loop answers meanwhile.
  const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The work is handed to another thread, so the request may not have reached the service yet.
  // Without this wait the checks below could pass before the store was involved at all.
  while (service.held() == 0 && std::chrono::steady_clock::now() < held_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(service.held(), 0u);
  // Waiting for zero time only asks for the present state: none of the commands may have answered
  // while the store is held.
  for (auto& answer : answers) EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  std::promise<Answer> state_answer;
  IpcCall state_call{"ws_get_state", json::object{}, "main", [&](Answer a) { state_answer.set_value(std::move(a)); }};
  ASSERT_TRUE(table.invoke(state_call, ctx));
  // Here the same zero wait must find the answer ready, which shows that a command without need of
  // the store is served while the others are stuck.
  EXPECT_EQ(state_answer.get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  {
    // The flag is changed under the mutex, so the change cannot fall between the other thread's
    // check of the predicate and its going to sleep, where the notification would be lost.
    std::lock_guard lock(mutex);
    release_now = true;
  }
  wake.notify_one();
  releaser.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const Answer answer = answers[i].get();
    // Brings success and failure into one text, so that a single table column can describe both. A
    // JSON null becomes null and an empty JSON text becomes two quotes.
    const std::string text = answer ? json_write(*answer) : "error: " + answer.error();
    EXPECT_THAT(text, ::testing::StartsWith(cases[i].answer_start));
  }
}

TEST(TokenCommandsHeldStore, MainLoopStaysFree) {
  if (in_child()) GTEST_SKIP();
  auto child = test::run_self("TokenCommandsHeldStoreChild.*", {{"PELLIX_TOKENS_CHILD", "1"}}, 120);
  // A child that could not set up its private bus skips itself and still exits with 0. This has to
  // be checked before the count of passed tests, which would otherwise report a failure where the
  // machine merely lacks what is needed.
  if (child.output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << child.output;
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_THAT(child.output, HasSubstr("[  PASSED  ] 1 test"));
  EXPECT_THAT(child.output, Not(HasSubstr(make_token(qe_claims()))));
}

// A keyring that stops answering (a hung daemon): the commands that reach the credential store,
// asked within a second, are each answered within 30 s of their asking, with the store's
// deadline of 25 s, not one D-Bus time-out after another; once the keyring answers again, the
// next commands reach it. Runs in a child whose session bus is the stoppable keyring's; it
// waits the real deadline, 25 s, once.
TEST(TokenCommandsSilentStoreChild, EveryCommandIsAnsweredByTheDeadline) {
  if (!in_child()) GTEST_SKIP() << "runs only as the child of TokenCommandsSilentStore.AnsweredByTheDeadline";
  test::StoppableKeyring keyring;
  if (keyring.address().empty()) GTEST_SKIP() << "no keyring of our own: " << keyring.error();
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1), 0);

  SilentApp app;
  AppState state = AppState::make();
  OscSettings osc;
  CommandContext ctx{app, state, osc, test::test_runtime()};
  const CommandTable table = make_command_table();
  const std::string token = make_token(qe_claims());
  const std::string response =
      R"({"token":"h.c.s","payload":{"type":"layout","properties":{"id":"u","layoutId":"KLD-1","permissions":[]}}})";
  const std::string cause = "Platform secure storage failure: the credential store did not answer within 25 seconds";
  const std::string not_retrieved = "Failed to retrieve token: Could not retrieve token: " + cause;
  // Both parse_token_direct and store_qe_token end in the same store step, so they share this
  // text. http_poller_start instead wraps the whole retrieval error in a message of its own.
  const std::string not_stored = "error: Failed to store token: Could not store token: " + cause;
  struct Case {
    const char* command;
    std::string args;
    std::string answer;  // its text
  } cases[] = {
      {"retrieve_qe_token", "{}", "error: " + not_retrieved},
      {"http_poller_start", R"({"url":"http://127.0.0.1:9/","intervalMs":1000})",
       "error: No token available. Please connect first. (" + not_retrieved + ")"},
      {"parse_token_direct", R"({"token":")" + token + R"("})", not_stored},
      {"clear_qe_token", "{}", "error: Failed to clear token: Could not clear token: " + cause},
      {"store_qe_token", R"({"response":)" + response + "}", not_stored},
      {"retrieve_session_token", "{}", "\"\""},
      {"clear_session_token", "{}", "null"},
  };
  struct Answered {
    std::string text;
    std::chrono::steady_clock::duration took;
  };

  keyring.stop();
  // Declared after the keyring and therefore destroyed before it, so the object it refers to still
  // exists whichever way the test is left.
  test::ResumeOnExit resume(keyring);
  std::vector<std::future<Answered>> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto promise = std::make_shared<std::promise<Answered>>();
    answers.push_back(promise->get_future());
    const auto asked = std::chrono::steady_clock::now();
    IpcCall ipc{c.command, json::parse(c.args).as_object(), "main", [promise, asked](Answer a) {
                  // The time is taken inside the callback. Measured at the futures, which are read
                  // one after another, it would include the wait for earlier answers.
                  const auto took = std::chrono::steady_clock::now() - asked;
                  promise->set_value({a ? json_write(*a) : "error: " + a.error(), took});
                }};
    ASSERT_TRUE(table.invoke(ipc, ctx));
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    // The wait is longer than the 30 seconds allowed below, so an answer that comes somewhat late
    // fails on its measured time and not as a missing one. The deadlines run side by side: seven
    // commands in a row at 25 seconds each would need 175.
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(40)), std::future_status::ready);
    const Answered answered = answers[i].get();
    // Allows 5 seconds beyond the store's own deadline of 25. It stands before the exception for
    // the first call, so that call has to be in time as well.
    EXPECT_LT(answered.took, std::chrono::seconds(30));
    // The first call's own D-Bus time-out runs out together with its deadline and may win.
    if (i == 0 && answered.text.find("Timeout was reached") != std::string::npos) continue;
    EXPECT_EQ(answered.text, cases[i].answer);
  }

  keyring.resume();
  // Both failures are wrapped in Answer because a lambda without a declared return type needs the
  // same type from each return statement, and fail() does not give an Answer by itself.
  auto call = [&](const char* command, std::string args) {
    std::promise<Answer> answer;
    IpcCall ipc{command, json::parse(args).as_object(), "main",
                [&answer](Answer a) { answer.set_value(std::move(a)); }};
    if (!table.invoke(ipc, ctx)) return Answer(fail("not handled"));
    auto future = answer.get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Answer(fail("no answer"));
    return future.get();
  };
  // The calls given up during the silence must not block those that follow: storing, reading back
  // and clearing have to work again in the same process, without a new start.
  auto stored = call("store_qe_token", R"({"response":)" + response + "}");
  ASSERT_TRUE(stored) << stored.error();
  auto retrieved = call("retrieve_qe_token", "{}");
  ASSERT_TRUE(retrieved) << retrieved.error();
  EXPECT_EQ(retrieved->as_object().at("token").as_string(), "h.c.s");
  EXPECT_TRUE(call("clear_qe_token", "{}"));
}

TEST(TokenCommandsSilentStore, AnsweredByTheDeadline) {
  if (in_child()) GTEST_SKIP();
  auto child = test::run_self("TokenCommandsSilentStoreChild.*", {{"PELLIX_TOKENS_CHILD", "1"}}, 120);
  if (child.output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << child.output;
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_THAT(child.output, HasSubstr("[  PASSED  ] 1 test"));
  const std::string cause = "Platform secure storage failure: the credential store did not answer within 25 seconds";
  // The same causes must also be found in what the child printed, not just in the answers it
  // compared. The token is looked for in that output too and must be absent.
  EXPECT_THAT(child.output, HasSubstr("Retrieve error; " + cause));
  EXPECT_THAT(child.output, HasSubstr("Clear error; " + cause));
  EXPECT_THAT(child.output, Not(HasSubstr(make_token(qe_claims()))));
}

}  // namespace
}  // namespace pellix
