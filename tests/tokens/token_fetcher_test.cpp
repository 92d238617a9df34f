/*
 * Checks the way from the address of an output page to a stored token and, where one can be found,
 * a socket URL. The text searches for socket URLs, script sources and module imports are tested on
 * literal strings; the rest are whole fetches against a local HTTP server. These go through
 * fetch(), which runs the coroutine on a real runtime, captures both output streams and checks
 * that neither test token appears in them. The server records the requests it gets, so the tests
 * can prove their order and also that a script was never asked for. Tests that expect something in
 * the credential store ask for a keyring first and read the entry back.
 */
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/codec/jwt.hpp"
#include "platform/text/html.hpp"
#include "support/http_server.hpp"
#include "support/keyring.hpp"
#include "support/test_runtime.hpp"
#include "support/test_tokens.hpp"
#include "support/captured_output.hpp"
#include "tokens/token_fetcher.hpp"
#include "tokens/tokens.hpp"

namespace pellix {
namespace {

using test::HttpReply;
using test::HttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = test::make_token(test::qe_claims());
// The same kind of token with "viewer" as its only permission: it decodes, but the fetcher must
// refuse it for lacking 'layoutDestination'.
const std::string kTokenWithout = test::make_token(test::qe_claims(R"(["viewer"])"));

// The token sits in an inline script, as a quoted member that a search of the page's text can
// find. The extra markup follows it in the head and is inserted as it stands, so callers can add
// scripts or broken HTML.
std::string page_with(const std::string& token, const std::string& rest = "") {
  return "<!doctype html><html><head><script>window.__cfg = {\"token\": \"" + token + "\"};</script>" + rest +
         "</head><body>output</body></html>";
}

// Half a second keeps the tests with a silent server short, as the limits apply to each request.
// Tests with megabytes to transfer or parse raise the total.
HttpSettings quick_settings() {
  HttpSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(500);
  settings.total_timeout = std::chrono::milliseconds(500);
  return settings;
}

// One fetch, run as a task on a real runtime, with standard output and error captured.
struct Fetched {
  Result<TokenResponse> result;
  std::string out;
  std::string err;
};

// Turns the asynchronous fetch into a plain call. The captures have to start before the coroutine
// is spawned, since it may write its first line at once on another thread, and they are read after
// the answer is in. The completion handler refers to the local promise, which is how the result
// gets back to the waiting test thread.
Fetched fetch(const std::string& url, HttpSettings settings = quick_settings(), CrawlLimits limits = {}) {
  std::promise<Result<TokenResponse>> done;
  pellix::testing::capture_stdout();
  pellix::testing::capture_stderr();
  boost::asio::co_spawn(test::test_runtime().executor(), fetch_token_from_url(url, settings, limits),
                        [&](std::exception_ptr e, Result<TokenResponse> r) {
                          if (e) std::rethrow_exception(e);
                          done.set_value(std::move(r));
                        });
  auto future = done.get_future();
  // The result starts as a failure, so a fetch that never answers shows up as a readable error in
  // the calling test and not as a hang.
  Fetched fetched{fail("no answer within 60 s"), {}, {}};
  if (future.wait_for(std::chrono::seconds(60)) == std::future_status::ready) fetched.result = future.get();
  fetched.out = pellix::testing::captured_stdout();
  fetched.err = pellix::testing::captured_stderr();
  // No token, nor its signature part, is ever written out.
  for (const auto& secret : {kToken, kTokenWithout}) {
    EXPECT_THAT(fetched.out + fetched.err, Not(HasSubstr(secret)));
    // The inner search finds the first dot and the outer one the second, so "h.c.s" gives "h.c":
    // the header and claims without the signature. Searching for that part too catches a token
    // printed with its end cut off.
    EXPECT_THAT(fetched.out + fetched.err, Not(HasSubstr(secret.substr(0, secret.find('.', secret.find('.') + 1)))));
  }
  return fetched;
}

// The patterns are tried in a fixed order, and that order outranks the position in the text:
// PUBLIC_APP_SOCKET_URL wins over a socketUrl that stands before it. Each pattern looks at its
// first match only. When that holds "/relative", a later socketUrl with a good address is not
// considered, but a different pattern may still find an address, as the plain assignment to x
// does.
TEST(FindSocketUrl, PatternsInOrderFirstMatchOfEachOnly) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"object member", R"({socketUrl: "wss://a.example/pr28"})", "wss://a.example/pr28"},
      {"quoted key and equals", R"("SOCKET_URL" = 'ws://b.example')", "ws://b.example"},
      {"first pattern before second", R"(socketUrl:"wss://two" PUBLIC_APP_SOCKET_URL:"wss://one")", "wss://one"},
      {"services endpoint", R"(norvuServicesEndpoint: "wss://svc.example")", "wss://svc.example"},
      {"relative first value hides later one of the same pattern",
       R"(socketUrl: "/relative"; socketUrl: "wss://late.example")", std::nullopt},
      {"plain assignment still found", R"(socketUrl: "/relative"; x = "wss://late.example")", "wss://late.example"},
      {"declared name", R"(const endpoint = 'wss://decl.example')", "wss://decl.example"},
      {"ws only for named keys", R"(let e = "ws://plain.example")", std::nullopt},
      {"case matters", R"(SocketUrl: "wss://a")", std::nullopt},
      {"https is not a socket", R"(socketUrl: "https://a.example")", std::nullopt},
      {"unicode blank", "socketUrl\xE3\x80\x80: \"wss://wide.example\"", "wss://wide.example"},
      {"nothing", "no address here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_socket_url(c.text), c.expected);
  }
}

TEST(ScrapeScriptUrls, SourcesThenDynamicImportsResolvedAgainstThePage) {
  // The sources cover the ways a URL can be relative. Against /out/view, "b.js?v=1" replaces the
  // last path segment and keeps its own query, and "//cdn.example/c.js" takes over the page's http
  // scheme. The absolute one is normalised: lower-case host, default port 443 dropped, "./"
  // removed. The static import is left out, and /a.js appears twice because duplicates are not
  // removed at this stage.
  const std::string page =
      R"(<script src="/a.js"></script><script src="b.js?v=1"></script><script src="//cdn.example/c.js"></script>)"
      R"(<script>import("./d.js"); import { x } from "./static.js"</script><script src="/a.js"></script>)"
      R"(<svg><script src="https://Other.Example:443/./e.js"></script></svg>)";
  auto urls = scrape_script_urls(page, "http://page.example/out/view?id=1");
  // There are two layers to test: the outer result says whether the page could be parsed, the
  // inner optional whether its sources could be resolved. The list may be read only when both
  // hold.
  ASSERT_TRUE(urls && *urls);
  EXPECT_THAT(**urls, ElementsAre("http://page.example/a.js", "http://page.example/out/b.js?v=1",
                                 "http://cdn.example/c.js", "http://page.example/a.js", "https://other.example/e.js",
                                 "http://page.example/out/d.js"));

  EXPECT_EQ(*scrape_script_urls(page, "not a url"), std::nullopt);
  // Port 99999 is above the highest port, 65535, so that address doesn't parse. One such source
  // costs the whole list, including the good /ok.js before it, which is stricter than the rule for
  // imports below.
  EXPECT_EQ(*scrape_script_urls(R"(<script src="/ok.js"></script><script src="http://h:99999/"></script>)",
                                "http://page.example/"),
            std::nullopt);
  // An import that does not resolve is skipped alone.
  EXPECT_THAT(**scrape_script_urls(R"(<script>import("http://h:99999/"); import('/m.js')</script>)", "http://p.example/"),
              ElementsAre("http://p.example/m.js"));
}

TEST(FindModuleImports, DynamicThenNamedThenDefault) {
  // The default import comes first in the text and last in the result: the forms are collected one
  // after another, and text order counts only within a form. "./def.js" resolves against the
  // script's own directory /assets/, while "../named.js" climbs out of it to the root. Missing or
  // extra blanks, as in import{c}from, must not hide an import.
  const std::string script = R"(import Def from "./def.js"; import {a, b} from '../named.js'; import("/dyn.js");)"
                             R"( import{c}from"./n2.js"; import ( 'https://x.example/d2.js' ))";
  EXPECT_THAT(find_module_imports(script, "https://s.example/assets/app.js"),
              ElementsAre("https://s.example/dyn.js", "https://x.example/d2.js", "https://s.example/named.js",
                          "https://s.example/assets/n2.js", "https://s.example/assets/def.js"));
  // Without an absolute address for the script nothing can be resolved, not even the import that
  // is absolute itself, and the result is an empty list.
  EXPECT_TRUE(find_module_imports(script, "relative/app.js").empty());
  // The name has to appear unbroken: a hyphen inside it makes the address an ordinary one. The
  // crawl test below depends on this, as services modules are fetched ahead of the others.
  EXPECT_TRUE(is_services_url("https://cdn.example/norvuservices/x.js"));
  EXPECT_FALSE(is_services_url("https://cdn.example/norvu-services/x.js"));
}

TEST(TokenFetcher, SocketUrlInThePageNeedsNoScript) {
  PELLIX_REQUIRE_KEYRING();
  HttpServer server;
  server.route("/out", HttpReply::html(page_with(kToken, R"(<script>cfg = {socketUrl: "wss://page.example/pr28"}</script>)"
                                                         R"(<script src="/never.js"></script>)")));
  auto fetched = fetch(server.url("/out"));
  ASSERT_TRUE(fetched.result) << fetched.result.error();
  EXPECT_EQ(fetched.result->token, kToken);
  EXPECT_EQ(fetched.result->socket_url, "wss://page.example/pr28");
  EXPECT_EQ(fetched.result->payload.properties.layoutId, "KLD-TEST0001");
  // The socket URL stood in the page's own text, so the script listed beside it must not be
  // requested at all.
  EXPECT_EQ(server.hits("/never.js"), 0u);
  EXPECT_EQ(fetched.out, "[Token Fetcher] Found socket URL: wss://page.example/pr28\n");
  // What the caller gets and what the store holds have to be equal, socket URL included.
  EXPECT_EQ(retrieve_qe_token(), *fetched.result);
}

TEST(TokenFetcher, PageFailuresNameTheirStep) {
  // Every case here fails before there is anything to store, so this test needs no keyring.
  HttpServer server;
  // The server sends "Nope" as its reason, yet the expected message says "Unauthorized": the
  // phrase is derived from the number and not taken from the answer. For 599, which has no
  // standard phrase, "Odd" is ignored in the same way and the message says that the code is
  // unknown.
  server.route("/401", HttpReply::status_only(401, "Nope"));
  server.route("/500", HttpReply::status_only(500));
  server.route("/599", HttpReply::status_only(599, "Odd"));
  server.route("/no-token", HttpReply::html("<p>token: nothing</p>"));
  server.route("/no-permission", HttpReply::html(page_with(kTokenWithout)));
  server.route("/bad-token", HttpReply::html(page_with(test::make_token(test::qe_claims("[]", R"(,"aud":"x")")))));
  HttpReply silent;
  silent.never_answer = true;
  server.route("/silent", silent);
  HttpReply cut = HttpReply::html(page_with(kToken));
  // The body stops after 10 bytes although the full length was announced, so the error must count
  // the page's size minus 10 as still outstanding. A shortened page must not be searched as if it
  // were complete.
  cut.cut_body_at = 10;
  server.route("/cut", cut);
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"missing page", server.url("/missing"), "Failed to fetch URL: 404 Not Found"},
      {"unauthorized", server.url("/401"), "Failed to fetch URL: 401 Unauthorized"},
      {"server error", server.url("/500"), "Failed to fetch URL: 500 Internal Server Error"},
      {"status without phrase", server.url("/599"), "Failed to fetch URL: 599 <unknown status code>"},
      {"no token", server.url("/no-token"),
       "Could not find token in the fetched data: Token not found. Output URLs typically contain a Norvu Layout ID "
       "such as KLD-XXXXXXXX"},
      {"no permission", server.url("/no-permission"),
       "This token does not have the required 'layoutDestination' permission"},
      {"token refused", server.url("/bad-token"), "Could not decode token: JWT decode error: InvalidAudience"},
      {"body cut short", server.url("/cut"),
       "Failed to read response: error reading body: transfer closed with " +
           std::to_string(page_with(kToken).size() - 10) + " bytes remaining to read"},
      {"relative url", "out/page", "Failed to fetch URL: invalid URL: relative URL without a base"},
      {"file url", "file:///etc/hostname", "Failed to fetch URL: unsupported URL scheme: file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetched = fetch(c.url);
    ASSERT_FALSE(fetched.result);
    EXPECT_EQ(fetched.result.error(), c.error);
    // A failure is returned to the caller as a value; the fetcher itself writes nothing to
    // standard output about it.
    EXPECT_EQ(fetched.out, "");
  }
  // Names under .invalid are reserved and never resolve, so this reaches the error for a request
  // that could not be sent. The text after the prefix depends on the system, hence the comparison
  // of the start only.
  auto unknown = fetch("http://output-page.invalid/view");
  ASSERT_FALSE(unknown.result);
  EXPECT_THAT(unknown.result.error(), ::testing::StartsWith("Failed to fetch URL: error sending request: "));
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = fetch(server.url("/silent"));
  ASSERT_FALSE(timed_out.result);
  EXPECT_THAT(timed_out.result.error(), ::testing::StartsWith("Failed to fetch URL: request timed out: "));
  // The request's limit is 500 ms. Staying below 10 seconds shows that this limit ended the wait,
  // and not the 60 seconds that fetch() itself allows.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Pages beyond what is parsed for scripts are refused at once with the reason, and nothing
// is stored; before the limits, 200,000 nested elements (1 MB) kept a runtime worker busy for
// minutes. A page that names its socket URL needs no parse and is taken whatever its shape.
TEST(TokenFetcher, APageBeyondTheParseLimitsIsRefusedAtOnce) {
  PELLIX_REQUIRE_KEYRING();
  // This entry marks the store: it is equal to nothing the fetches below could produce, so finding
  // it unchanged proves that a refused page stored nothing.
  const TokenResponse earlier{"h.c.s", QeTokenUser{"t", TokenPayload{"i", "l", {}}}, "wss://kept.example"};
  ASSERT_TRUE(store_qe_token(earlier));
  std::string deep;
  // 200,000 times five characters is 1 MB, well under the 4 MiB size limit, so the nesting limit
  // has to be what refuses the page.
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  std::string rebuilt = "<div>";
  // These 250 elements are left open when the div closes, and HTML then makes the parser open them
  // again for the text of each later paragraph. A paragraph thus costs about 251 elements, so the
  // limit of 1,000,000 is passed after some 4,000 of the 150,000. The ids must differ, because a
  // parser keeps at most three identical formatting elements for reopening. The nesting stays near
  // 250, below its own limit of 512.
  for (int i = 0; i < 250; ++i) rebuilt += "<b id=" + std::to_string(i) + ">";
  rebuilt += "</div>";
  for (int i = 0; i < 150000; ++i) rebuilt += "<p>x</p>";
  HttpServer server;
  server.route("/deep", HttpReply::html(page_with(kToken, deep)));
  // The filler alone is as large as the limit, so the page around it takes the total just beyond.
  server.route("/large", HttpReply::html(page_with(kToken, std::string(kHtmlMaxBytes, 'x'))));
  server.route("/rebuilt", HttpReply::html(page_with(kToken, rebuilt)));
  server.route("/deep-with-url", HttpReply::html(page_with(kToken, R"(<script>socketUrl = "wss://deep.example/s"</script>)" + deep)));
  HttpSettings settings = quick_settings();
  // The transfer gets ample time, so that the errors compared below come from the parse limits and
  // not from the half-second timeout.
  settings.total_timeout = std::chrono::seconds(20);
  struct Case {
    const char* name;
    const char* path;
    const char* error;
  } cases[] = {
      {"nested 200,000 deep", "/deep", "Failed to parse page: the page nests its elements deeper than 512 levels"},
      {"larger than the parse limit", "/large", "Failed to parse page: the page is larger than 4 MiB"},
      {"formatting rebuilt without end", "/rebuilt", "Failed to parse page: the page makes more than 1000000 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto fetched = fetch(server.url(c.path), settings);
    // A fraction of a second in a release build; the margin is for the sanitizer build on a
    // loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_FALSE(fetched.result);
    EXPECT_EQ(fetched.result.error(), c.error);
    EXPECT_EQ(fetched.out, "");
    EXPECT_EQ(retrieve_qe_token(), earlier);
  }
  // This comes after the loop because a successful fetch replaces the stored token, which the
  // cases above need to find unchanged.
  auto named = fetch(server.url("/deep-with-url"), settings);
  ASSERT_TRUE(named.result) << named.result.error();
  EXPECT_EQ(named.result->socket_url, "wss://deep.example/s");
}

TEST(TokenFetcher, RefusedTokenLeavesTheStoredOneInPlace) {
  PELLIX_REQUIRE_KEYRING();
  const TokenResponse earlier{"h.c.s", QeTokenUser{"t", TokenPayload{"i", "l", {}}}, "wss://kept.example"};
  ASSERT_TRUE(store_qe_token(earlier));
  HttpServer server;
  server.route("/out", HttpReply::html(page_with(kTokenWithout)));
  // The fetch fails on the missing permission, which is tested after decoding, so the refusal must
  // come before the store is written.
  EXPECT_FALSE(fetch(server.url("/out")).result);
  EXPECT_EQ(retrieve_qe_token(), earlier);
}

TEST(TokenFetcher, CrawlsScriptsAndModulesServicesFirstEachOnce) {
  PELLIX_REQUIRE_KEYRING();
  HttpServer server;
  // The page lists a plain script, a services script, the plain one again, one that 404s and
  // an unsafe address; the services script imports two services modules and a plain one.
  server.route("/out", HttpReply::html(page_with(
                           kToken, R"(<script src="/plain.js"></script><script src="/NorvuServices/svc.js"></script>)"
                                   R"(<script src="/plain.js"></script><script src="/gone.js"></script>)"
                                   R"(<script src="file:///etc/passwd"></script>)")));
  // After this script the queue changes as follows. The page left plain.js and gone.js waiting.
  // m1.js is put in front of them, then m2.js in front of m1.js, and lib.js, being no services
  // module, goes to the end: m2, m1, plain, gone, lib.
  server.route("/NorvuServices/svc.js",
               HttpReply::text(R"(import {a} from "/norvuservices/m1.js"; import {b} from "/norvuservices/m2.js";)"
                               R"( import c from "/lib.js";)",
                               "text/javascript"));
  server.route("/norvuservices/m2.js", HttpReply::text(R"(import("/NorvuServices/svc.js"))", "text/javascript"));
  server.route("/norvuservices/m1.js", HttpReply::text("// nothing", "text/javascript"));
  // lib.js is already queued when this script names it, so it must be neither added again nor
  // moved forward.
  server.route("/plain.js", HttpReply::text(R"(import("/lib.js"))", "text/javascript"));
  // The only socket URL is in the script that comes up last, so the crawl has to go through the
  // whole queue, past the 404, before it can stop.
  server.route("/lib.js", HttpReply::text(R"(export const SOCKET_URL = "wss://lib.example/pr28";)", "text/javascript"));

  auto fetched = fetch(server.url("/out"));
  ASSERT_TRUE(fetched.result) << fetched.result.error();
  EXPECT_EQ(fetched.result->socket_url, "wss://lib.example/pr28");
  // Services modules found in one script go to the front, the last found first; the plain
  // page scripts wait; the cycle back to svc.js and the duplicate plain.js are not refetched.
  EXPECT_THAT(server.targets(), ElementsAre("/out", "/NorvuServices/svc.js", "/norvuservices/m2.js",
                                            "/norvuservices/m1.js", "/plain.js", "/gone.js", "/lib.js"));
  EXPECT_EQ(retrieve_qe_token(), *fetched.result);
}

TEST(TokenFetcher, SkipsFailingScriptsAndEndsWithoutSocketUrl) {
  PELLIX_REQUIRE_KEYRING();
  HttpServer server;
  HttpReply silent;
  silent.never_answer = true;
  server.route("/out", HttpReply::html(page_with(
                           kToken, R"(<script src="/silent.js"></script><script src="/to-file.js"></script>)"
                                   R"(<script src="/gone.js"></script><script src="/a.js"></script>)")));
  server.route("/silent.js", silent);
  // A script may redirect to an address that is not HTTP. That counts as a failed script like the
  // timeout before it, and the crawl moves on to the next.
  server.route("/to-file.js", HttpReply::redirect("file:///etc/passwd"));
  server.route("/a.js", HttpReply::text(R"(import b from "./b.js")", "text/javascript"));
  // a.js and b.js import each other, so the crawl ends only because scripts already requested are
  // not queued again. The value "/relative" is no socket address and must not be taken for one.
  server.route("/b.js", HttpReply::text(R"(import {a} from "./a.js"; socketUrl = "/relative")", "text/javascript"));

  auto fetched = fetch(server.url("/out"));
  ASSERT_TRUE(fetched.result) << fetched.result.error();
  // A missing socket URL is not an error: the token is returned and stored, with the address left
  // empty both in the result and in the store.
  EXPECT_EQ(fetched.result->socket_url, std::nullopt);
  EXPECT_EQ(fetched.out, "[Token Fetcher] No socket URL found in page or JavaScript files\n");
  EXPECT_THAT(server.targets(), ElementsAre("/out", "/silent.js", "/to-file.js", "/gone.js", "/a.js", "/b.js"));
  auto stored = retrieve_qe_token();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->socket_url, std::nullopt);
}

// A page can import any number of modules: the crawl stops after 200 script requests, as if
// no socket URL was found. Before the bound, 200,000 modules kept the connect dialog busy for
// minutes, each one found compared with the whole queue.
TEST(TokenFetcher, CrawlEndsAfter200ScriptRequests) {
  PELLIX_REQUIRE_KEYRING();
  std::string imports;
  // A single script names all the modules, so one answer fills the queue far beyond the limit. The
  // root script is request 1 and module i is request i + 2, which makes /m/198.js the 200th and
  // /m/199.js the 201st.
  for (int i = 0; i < 200000; ++i) imports += "import(\"/m/" + std::to_string(i) + ".js\");";
  HttpServer server;
  server.route("/out", HttpReply::html(page_with(kToken, R"(<script src="/root.js"></script>)")));
  server.route("/root.js", HttpReply::text(imports, "text/javascript"));
  // Reached only by the 201st script request.
  server.route("/m/199.js", HttpReply::text(R"(socketUrl: "wss://too-far.example")", "text/javascript"));
  // The root script alone is over 4 MB, too much to count on receiving within the half second of
  // the quick settings.
  HttpSettings settings = quick_settings();
  settings.total_timeout = std::chrono::seconds(20);

  const auto start = std::chrono::steady_clock::now();
  auto fetched = fetch(server.url("/out"), settings);
  // A few seconds in a release build; the margin is for the sanitizer build on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  ASSERT_TRUE(fetched.result) << fetched.result.error();
  // found as the limit is reached, the outcome is the same as for a crawl that ran out of scripts:
  // a valid token without an address, and the same line written.
  EXPECT_EQ(fetched.result->socket_url, std::nullopt);
  EXPECT_EQ(fetched.out, "[Token Fetcher] No socket URL found in page or JavaScript files\n");
  const auto targets = server.targets();
  ASSERT_EQ(targets.size(), 201u);  // the page and 200 scripts
  EXPECT_EQ(targets[1], "/root.js");
  EXPECT_EQ(targets.back(), "/m/198.js");
  EXPECT_EQ(server.hits("/m/199.js"), 0u);
}

// The crawl has 30 seconds in all (here shortened): a script request still running then is
// cut off, and no later script is fetched.
TEST(TokenFetcher, CrawlEndsWhenItsTimeIsUp) {
  PELLIX_REQUIRE_KEYRING();
  HttpServer server;
  HttpReply slow = HttpReply::text("// slow", "text/javascript");
  // The slow script uses about 300 of the 800 ms given below and completes. The silent one is then
  // under way when the rest runs out, so the test covers a request being cut off, not just the
  // check between two requests.
  slow.delay = std::chrono::milliseconds(300);
  HttpReply silent;
  silent.never_answer = true;
  server.route("/out", HttpReply::html(page_with(kToken, R"(<script src="/slow.js"></script>)"
                                                         R"(<script src="/silent.js"></script>)"
                                                         R"(<script src="/found.js"></script>)")));
  server.route("/slow.js", slow);
  server.route("/silent.js", silent);
  server.route("/found.js", HttpReply::text(R"(socketUrl: "wss://too-late.example")", "text/javascript"));
  // Each request alone may take 20 s: only the crawl's own time ends the silent one.
  HttpSettings settings = quick_settings();
  settings.connect_timeout = std::chrono::seconds(20);
  settings.total_timeout = std::chrono::seconds(20);

  const auto start = std::chrono::steady_clock::now();
  // The request limit stays at 200, far from reached with three scripts, so time is the only limit
  // that can end this crawl.
  auto fetched = fetch(server.url("/out"), settings, CrawlLimits{200, std::chrono::milliseconds(800)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(fetched.result) << fetched.result.error();
  EXPECT_EQ(fetched.result->socket_url, std::nullopt);
  EXPECT_EQ(fetched.out, "[Token Fetcher] No socket URL found in page or JavaScript files\n");
  EXPECT_THAT(server.targets(), ElementsAre("/out", "/slow.js", "/silent.js"));
  // The lower bound shows that the crawl did wait for the silent script, the upper one that it was
  // not left to the request's own 20 seconds.
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The URL is handed on as found; only the line written shows its controls escaped, so it
// can neither drive the terminal nor forge a line of its own.
TEST(TokenFetcher, AFoundSocketUrlIsWrittenWithItsControlsEscaped) {
  PELLIX_REQUIRE_KEYRING();
  // The text holds an escape sequence that sets a terminal's title, one that clears the screen,
  // and a line break followed by what would look like a separate line of output.
  const std::string forged = "wss://x.example/s\x1b]0;PWNED\x07\x1b[2J\nFAKE LINE";
  HttpServer server;
  server.route("/out", HttpReply::html(page_with(kToken, "<script>cfg = {socketUrl: \"" + forged + "\"}</script>")));
  auto fetched = fetch(server.url("/out"));
  ASSERT_TRUE(fetched.result) << fetched.result.error();
  EXPECT_EQ(fetched.result->socket_url, forged);
  // In the raw string the backslashes are literal: each control byte is expected as \x and two hex
  // digits, the line break as \x0a. The one real line break is the final one, so the output is a
  // single line.
  EXPECT_EQ(fetched.out, R"([Token Fetcher] Found socket URL: wss://x.example/s\x1b]0;PWNED\x07\x1b[2J\x0aFAKE LINE)"
                         "\n");
}

TEST(TokenFetcher, ResolvesAgainstTheGivenUrlAndReadsTheCharacterSet) {
  PELLIX_REQUIRE_KEYRING();
  HttpServer server;
  server.route("/start", HttpReply::redirect("/dir/page"));
  // ISO-8859-1 page: the é must come out as UTF-8, and the script is resolved against
  // /start (the URL given), not /dir/page (where the redirect led).
  HttpReply page = HttpReply::text(page_with(kToken, "<p>caf\xE9</p><script src=\"app.js\"></script>"),
                                   "text/html; charset=ISO-8859-1");
  server.route("/dir/page", page);
  // This route would supply an address if the script were resolved against the redirect's target,
  // so the mistake would show both in the socket URL and in the hit count.
  server.route("/dir/app.js", HttpReply::text(R"(socketUrl: "wss://wrong.example")", "text/javascript"));
  // The script names a character set of its own. In windows-1252 the byte E9 is é, which in UTF-8
  // is the pair C3 A9 expected below; searching the undecoded bytes would give an address that is
  // not valid UTF-8.
  server.route("/app.js", HttpReply::text("socketUrl: \"wss://caf\xE9.example/pr28\"", "text/javascript; charset=windows-1252"));

  auto fetched = fetch(server.url("/start"));
  ASSERT_TRUE(fetched.result) << fetched.result.error();
  EXPECT_EQ(fetched.result->socket_url, "wss://caf\xC3\xA9.example/pr28");
  EXPECT_EQ(server.hits("/dir/app.js"), 0u);
}

TEST(TokenFetcher, UnresolvableSourceMeansNoScriptAtAll) {
  PELLIX_REQUIRE_KEYRING();
  HttpServer server;
  // Port 99999 doesn't parse, and a single unresolvable source voids the whole list, as in the
  // test of scrape_script_urls above. The fetch still succeeds, because the token was found before
  // the scripts matter.
  server.route("/out", HttpReply::html(page_with(
                           kToken, R"(<script src="/a.js"></script><script src="http://bad:99999/x.js"></script>)")));
  // This script would deliver a socket URL if it were requested, so the empty result really
  // depends on it being left alone.
  server.route("/a.js", HttpReply::text(R"(socketUrl: "wss://a.example")", "text/javascript"));
  auto fetched = fetch(server.url("/out"));
  ASSERT_TRUE(fetched.result) << fetched.result.error();
  EXPECT_EQ(fetched.result->socket_url, std::nullopt);
  EXPECT_EQ(server.hits("/a.js"), 0u);
}

TEST(TokenFetcher, TokenInAScriptOnlyIsNotFound) {
  HttpServer server;
  // The page itself holds no token, and only the page is searched for one. The fetch therefore
  // ends before the crawl begins, and the script that does contain it is never requested.
  server.route("/out", HttpReply::html(R"(<script src="/cfg.js"></script>)"));
  server.route("/cfg.js", HttpReply::text(R"({"token": ")" + kToken + R"("})", "text/javascript"));
  auto fetched = fetch(server.url("/out"));
  ASSERT_FALSE(fetched.result);
  EXPECT_THAT(fetched.result.error(), HasSubstr(": Token not found. Output URLs"));
  EXPECT_EQ(server.hits("/cfg.js"), 0u);
}

}  // namespace
}  // namespace pellix
