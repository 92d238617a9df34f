/*
 * Runs the HTTP client against servers started inside the tests. Requests go in by two ways: as a
 * coroutine spawned on the shared runtime, whose answer crosses to the test thread through a
 * promise, or as a blocking call. Failures come out at two levels. A request that gets no usable
 * answer gives an error in place of a response, whereas a response with any tested status counts
 * as a result. A body that is too long leaves the response intact and shows up in body_error or
 * when the text is read.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "platform/system/allocator_tuning.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/test_runtime.hpp"
#include "support/ws_test_server.hpp"

namespace pellix {
namespace {

using test::HttpReply;
using test::HttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs one request as a task on a real runtime and waits for its answer.
Result<HttpResponse> get_async(const std::string& url, HttpHeaders headers = {}, HttpSettings settings = {}) {
  // The completion handler refers to this promise by reference. Waiting on the future below keeps
  // the frame, and with it the promise, in place until the answer is set.
  std::promise<Result<HttpResponse>> done;
  boost::asio::co_spawn(test::test_runtime().executor(), http_get(url, std::move(headers), settings),
                        [&](std::exception_ptr e, Result<HttpResponse> r) {
                          if (e) std::rethrow_exception(e);
                          done.set_value(std::move(r));
                        });
  return done.get_future().get();
}

TEST(HttpClient, GetsBodyHeadersAndSendsOwnHeaders) {
  HttpServer server;
  // The route includes the query, so the request is answered as planned only if the query is sent
  // along.
  server.route("/page?x=1", HttpReply::text("hello", "text/plain"));
  auto response = get_async(server.url("/page?x=1"), {{"Authorization", "Bearer abc"}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "hello");
  // Header names are case-insensitive in HTTP, so asking in capitals must find the same header.
  EXPECT_EQ(response->header("CONTENT-TYPE").value_or(""), "text/plain");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer abc");
}

TEST(HttpClient, StatusOutsideSuccessKeepsStatusAndSkipsBody) {
  struct Case {
    const char* name;
    unsigned status;
    const char* text;
  } cases[] = {
      {"not found", 404, "404 Not Found"},
      {"unauthorized", 401, "401 Unauthorized"},
      {"server error", 500, "500 Internal Server Error"},
      {"no phrase", 599, "599 <unknown status code>"},
      {"not modified", 304, "304 Not Modified"},
  };
  HttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "/s" + std::to_string(c.status);
    // The server sends "Whatever" as its phrase, yet 404 reads "404 Not Found" below: the phrase
    // is looked up from the number and not taken from the answer.
    server.route(target, HttpReply::status_only(c.status, "Whatever"));
    auto response = http_request_blocking({"GET", server.url(target), {}, {}});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_FALSE(response->success());
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(http_status_text(response->status), c.text);
  }
  // Without a known phrase the lookup is empty, and http_status_text puts "<unknown status code>"
  // in its place.
  EXPECT_EQ(http_status_reason(599), std::nullopt);
  EXPECT_EQ(http_status_reason(203).value_or(""), "Non-Authoritative Information");
}

TEST(HttpClient, FollowsHttpRedirectsOnly) {
  HttpServer server;
  server.route("/old", HttpReply::redirect("/new", 301));
  server.route("/new", HttpReply::text("moved here"));
  // A redirect may lead only to another HTTP address. This one makes the whole request fail,
  // instead of handing back the redirect or the contents of a file.
  server.route("/to-file", HttpReply::redirect("file:///etc/hostname"));
  server.route("/loop", HttpReply::redirect("/loop"));

  auto moved = http_request_blocking({"GET", server.url("/old"), {}, {}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 200u);
  EXPECT_EQ(moved->body, "moved here");

  auto to_file = http_request_blocking({"GET", server.url("/to-file"), {}, {}});
  ASSERT_FALSE(to_file);
  EXPECT_THAT(to_file.error(), StartsWith("error sending request: "));

  HttpSettings few;
  few.max_redirects = 3;
  auto loop = http_request_blocking({"GET", server.url("/loop"), {}, {}}, few);
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error(), HasSubstr("redirects"));
  // Three redirects allowed means four requests: the first one and three that follow it.
  EXPECT_EQ(server.hits("/loop"), 4u);
}

TEST(HttpClient, RefusesBadRequestsBeforeSendingAnything) {
  HttpServer server;
  // The URL cases fail on a missing or unsupported scheme, the others on a header. A bad value is
  // reported with its header's name, a bad name without repeating it. The NUL case needs its
  // explicit length 3, or the string would end after "a".
  struct Case {
    const char* name;
    HttpRequest request;
    const char* error;
  } cases[] = {
      {"relative url", {"GET", "example", {}, {}}, "invalid URL: relative URL without a base"},
      {"file scheme", {"GET", "file:///etc/hostname", {}, {}}, "unsupported URL scheme: file"},
      {"ftp scheme", {"GET", "ftp://127.0.0.1/x", {}, {}}, "unsupported URL scheme: ftp"},
      {"line break in value",
       {"GET", server.url("/"), {{"Authorization", "Bearer a\r\nX-Injected: 1"}}, {}},
       "invalid value of header Authorization: control characters are not allowed"},
      {"nul in value", {"GET", server.url("/"), {{"X-A", std::string("a\0b", 3)}}, {}},
       "invalid value of header X-A: control characters are not allowed"},
      {"bad name", {"GET", server.url("/"), {{"X A", "1"}}, {}}, "invalid header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = http_request_blocking(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.error);
    // The refused value never shows in the error.
    EXPECT_THAT(response.error(), ::testing::Not(HasSubstr("Bearer")));
  }
  // The server saw nothing, so the checks come before any sending and not after a failed attempt.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, UnknownHostAndSilentServerFailWithinTheirTimeOuts) {
  // The .invalid domain is reserved and does not resolve, so the failure comes from the name
  // lookup.
  auto unknown = http_request_blocking({"GET", "http://no-such-host.invalid/", {}, {}});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error(), StartsWith("error sending request: "));

  HttpServer server;
  HttpReply silent;
  silent.never_answer = true;
  server.route("/silent", silent);
  HttpSettings quick;
  // The server accepts the request but does not answer, so only this limit ends the wait. The
  // bound of 5 seconds below is loose, to leave room for a slow machine.
  quick.total_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto response = get_async(server.url("/silent"), {}, quick);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  // A time-out has its own opening words, which sets it apart from the "error sending request: "
  // of other failures.
  EXPECT_THAT(response.error(), StartsWith("request timed out: "));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Only the TLS handshake matters here, so the scripted WebSocket server stands in for an HTTPS
// one. Its certificate is trusted by nobody: over a version the client takes, the handshake
// gets as far as the certificate and fails there, before any request is sent.
TEST(HttpClient, RefusesTlsBelowVersionOnePointTwo) {
  using test::TlsVersions;
  // The certificate is current and made out to the address used in the URL, so being self-signed
  // is the one thing left to object to.
  const test::TestCertificate rsa("IP:127.0.0.1", test::TestCertificate::Validity::Current,
                                  test::TestCertificate::Key::Rsa);
  // The error text starts with the name and version of the TLS library, which differ between
  // machines, so they are asked of curl at run time. The rest is OpenSSL's wording, and the test
  // expects a curl built on it.
  const std::string library = curl_version_info(CURLVERSION_NOW)->ssl_version;
  const std::string refused =
      "error sending request: " + library + ": error:0A00042E:SSL routines::tlsv1 alert protocol version";
  struct Case {
    const char* name;
    TlsVersions versions;
    std::string error;
  } cases[] = {
      {"TLS 1.0 only", TlsVersions::Only1_0, refused},
      {"TLS 1.1 only", TlsVersions::Only1_1, refused},
      {"current versions", TlsVersions::Default, "error sending request: SSL certificate problem: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The versions are fixed when the server is built, so each case gets a new one. The
    // certificate is passed by pointer and outlives them all, being declared outside the loop.
    test::WsTestServer server({{}}, &rsa, c.versions);
    auto response = get_async("https://127.0.0.1:" + std::to_string(server.port()) + "/poll",
                              {{"Authorization", "Bearer abc"}});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.error);
  }
}

TEST(HttpClient, CancellingTheTaskEndsTheTransfer) {
  HttpServer server;
  HttpReply silent;
  silent.never_answer = true;
  server.route("/silent", silent);
  Runtime& runtime = test::test_runtime();
  boost::asio::cancellation_signal signal;
  std::promise<Result<HttpResponse>> done;
  auto client = std::make_shared<HttpClient>();
  // co_spawn takes the cancellation slot from the completion handler, so binding it there is what
  // connects signal to the running request.
  boost::asio::co_spawn(runtime.executor(), client->request({"GET", server.url("/silent"), {}, {}}),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto r) {
                          if (e) std::rethrow_exception(e);
                          done.set_value(std::move(r));
                        }));
  auto future = done.get_future();
  // Waits up to 2 seconds, 200 times 10 ms, for the request to arrive. Cancelling earlier could
  // hit a task that has not begun its transfer.
  for (int i = 0; i < 200 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A cancellation signal is not safe to use from several threads at once, so it is emitted on the
  // runtime's executor and not from the test thread.
  boost::asio::post(runtime.executor(), [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  // A bounded wait: if cancelling had no effect, the test would stop here and not hang in get().
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto response = future.get();
  ASSERT_FALSE(response);
  // Cancelling comes back as an ordinary error in the result, not as an exception, which the
  // handler above would rethrow.
  EXPECT_EQ(response.error(), "operation canceled");
}

TEST(HttpClient, ReadsTextInTheNamedCharacterSet) {
  // body holds the bytes as sent, text the UTF-8 expected after reading. In windows-1252 the byte
  // 80 is the euro sign, E2 82 AC in UTF-8. A malformed byte becomes the replacement character EF
  // BF BD and does not fail the read. An unknown charset is no error either, and a leading byte
  // order mark is removed. The literal "a\xFF" "b" is split because b would be taken as another
  // hex digit.
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"no charset", "text/html", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"latin-1", "text/html; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"quoted windows-1252", "text/html; charset=\"windows-1252\"", "\x80", "\xE2\x82\xAC"},
      {"utf-16le", "text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"malformed utf-8", "text/plain; charset=utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"unknown charset", "text/plain; charset=x-unheard-of", "abc", "abc"},
      {"byte order mark", "text/plain", "\xEF\xBB\xBFx", "x"},
  };
  HttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/t", HttpReply::text(c.body, c.content_type));
    auto response = http_request_blocking({"GET", server.url("/t"), {}, {}});
    ASSERT_TRUE(response) << response.error();
    // The conversion happens in this separate step, after the request has succeeded.
    auto text = http_read_text(*response);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(HttpClient, BodyBeyondTheLimitFailsTheRead) {
  HttpServer server;
  server.route("/big", HttpReply::text(std::string(5000, 'x')));
  HttpSettings small;
  small.max_body_bytes = 1000;
  auto response = http_request_blocking({"GET", server.url("/big"), {}, {}}, small);
  // The request succeeds and its status can be used, though 5000 bytes exceed the limit of 1000.
  // The failure waits until the text is asked for.
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200u);
  auto text = http_read_text(*response);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "error reading body: the body exceeds 1000 bytes");
}

// A body read in many pieces, up to the largest, comes out whole and byte for byte.
TEST(HttpClient, ABodyOfManyPiecesIsReadWhole) {
  // 3158073 bytes, which is no multiple of a power of two, so the last piece is a partial one.
  std::string body(3 * 1024 * 1024 + 12345, '\0');
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e and repeat only after 26 bytes.
  // Losing or swapping pieces whose length is a power of two shifts the pattern and shows up in
  // the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919 % 26));
  HttpServer server;
  server.route("/many", HttpReply::text(body));
  auto response = http_request_blocking({"GET", server.url("/many"), {}, {}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_FALSE(response->body_error);
  // On a mismatch this prints just the size; comparing with EXPECT_EQ would print both bodies,
  // megabytes each.
  EXPECT_TRUE(response->body == body) << "a body of " << response->body.size() << " bytes";
}

// The memory of a process as the kernel counts it: resident now, and the peak since the
// last reset_peak().
std::size_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon must follow directly, so a field that merely begins with the same letters does not
    // match. stoull skips the blanks and stops before the unit: "VmRSS:  1234 kB" gives 1234 *
    // 1024 = 1263616.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;  // in kB
  }
  return 0;
}
// Writing 5 makes the kernel set the peak, VmHWM, back to the present resident size. The temporary
// stream closes at the end of the statement, so the reset has taken place on return.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Doubles as the switch between the two tests below. Unset, the first one runs and the child
// skips; the first one sets it for the process it starts, where the roles are reversed.
const char* body_memory_url() { return std::getenv("PELLIX_BODY_MEMORY_URL"); }

// Oversized bodies, read one after another on the blocking pool's threads as the HTTP poller
// reads them, in a process started as the program starts (with its allocator setting). Each
// read holds about the limit at most, never a growing copy of it; and afterwards the memory
// is back within 50 MB of its figure before.
TEST(HttpClientBodyMemory, OversizedBodiesHoldAboutTheLimitOnceAndGiveItBack) {
  if (body_memory_url() != nullptr) GTEST_SKIP();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine, resident";
#endif
  constexpr std::size_t body_bytes = 40'000'000;  // over the limit of 32 MiB
  // The server and its 40 MB body live in this process, so they do not count towards the memory
  // measured in the child.
  HttpServer server;
  server.route("/big", HttpReply::text(std::string(body_bytes, 'A')));
  server.route("/small", HttpReply::text("QUJD"));
  auto child = test::run_self("HttpClientBodyMemoryChild.*", {{"PELLIX_BODY_MEMORY_URL", server.url("")}}, 120);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // The exit code alone is not enough: it is also 0 when the child test skips itself. This line
  // demands that one test really passed.
  EXPECT_THAT(child.output, HasSubstr("[  PASSED  ] 1 test")) << child.output;
}

TEST(HttpClientBodyMemoryChild, Reads) {
  if (body_memory_url() == nullptr) GTEST_SKIP();
  // Set before the first request, so that the blocks of all the transfers below fall under it.
  return_large_blocks_to_system();
  const std::string base = body_memory_url();
  HttpClient client;
  auto get = [&](const std::string& target) {
    std::promise<Result<HttpResponse>> done;
    boost::asio::co_spawn(test::test_runtime().executor(), client.request({"GET", base + target, {}, {}}),
                          [&](std::exception_ptr e, Result<HttpResponse> r) {
                            if (e) std::rethrow_exception(e);
                            done.set_value(std::move(r));
                          });
    return done.get_future().get();
  };
  // A small request first, so that memory taken once on first use is already part of the figure
  // before.
  auto small = get("/small");
  ASSERT_TRUE(small) << small.error();
  ASSERT_EQ(small->body, "QUJD");

  const std::size_t limit = client.settings().max_body_bytes;
  // The order matters: take the figure first, then reset the peak, then read. Otherwise an earlier
  // peak would count against the bodies.
  const std::size_t before = status_bytes("VmRSS");
  reset_peak();
  // Twelve reads in a row make leftovers add up. If each body of 32 MiB stayed resident, about 400
  // MB would remain, far above the 50 MB allowed.
  for (int i = 0; i < 12; ++i) {
    auto big = get("/big");
    ASSERT_TRUE(big) << big.error();
    ASSERT_EQ(big->body_error, fmt::format("error reading body: the body exceeds {} bytes", limit));
  }
  // Highest figure since reset_peak(). The bound below is one and a half times the limit: with 32
  // MiB that is 48 MiB, enough for one copy of a body but not for two, which take 64 MiB.
  const std::size_t peak = status_bytes("VmHWM");
  const std::size_t after = status_bytes("VmRSS");
  std::printf("resident before %zu, peak %zu, after %zu bytes\n", before, peak, after);
  // A growing string's old and new buffers together hold twice the limit; the pieces hold
  // it once, with the small pieces that each thread's arena keeps.
  EXPECT_LT(peak, before + limit * 3 / 2) << "a body held more than about its limit";
  EXPECT_LT(after, before + 50'000'000) << "the bodies' memory stayed resident";
}

TEST(HttpClient, BlockingPostCarriesMethodHeadersAndBody) {
  HttpServer server;
  server.route("/auth", HttpReply::text("{\"token\":\"t\"}", "application/json"));
  HttpClient client(HttpSettings{});
  // The same client sends twice, so the second request also shows that nothing is lost or carried
  // over from the first.
  for (int i = 0; i < 2; ++i) {
    auto response = client.request_blocking(
        {"POST", server.url("/auth"), {{"authorization", "Bearer k"}, {"content-type", "application/json"}}, ""});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "{\"token\":\"t\"}");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The body is empty on purpose: the request must still go out as a POST, with both headers in
  // place.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("authorization"), "Bearer k");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, "");
  }
}

}  // namespace
}  // namespace pellix
