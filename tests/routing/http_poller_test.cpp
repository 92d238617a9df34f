// The HTTP poller against a real loopback HTTP server, a real UDP receiver as the OSC target
// and a real WebSocket client of the local broadcast server.
#include "routing/http_poller.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "routing/osc_output.hpp"
#include "routing/ws_server.hpp"
#include "support/captured_output.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/http_server.hpp"
#include "support/recording_app.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_test_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
using pellix::test::HttpReply;
using pellix::test::HttpServer;
using pellix::test::UdpReceiver;
using pellix::testing::CapturedOutput;
using pellix::testing::eventually;
using pellix::testing::free_tcp_port;
using pellix::testing::RecordingApp;
using pellix::testing::WsTestClient;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kToken = "poller-test-token-5e3a";
constexpr std::uint64_t kHour = 3'600'000;

std::string text_of(const boost::json::value& payload) {
  return payload.is_string() ? std::string(payload.as_string()) : "not a string: " + boost::json::serialize(payload);
}

class HttpPollerTest : public ::testing::Test {
 protected:
  HttpPollerTest() : osc_("127.0.0.1", std::to_string(receiver_.port()), false) {}

  void TearDown() override {
    poller_.stop();
    // Ends every transfer still in flight before the runtime goes.
    server_.stop();
    std::this_thread::sleep_for(50ms);
    if (HasFailure()) output_.dump();
  }

  void start(const std::string& target, std::uint64_t interval_ms) {
    poller_.start(server_.url(target), interval_ms, kToken, pellix::PollerOutputs{app_, osc_, ws_server_},
                  runtime_.executor());
  }

  std::string status() const { return boost::json::serialize(to_json(poller_.status())); }

  std::string status_of(bool running, const std::string& target, std::uint64_t interval_ms, std::uint64_t received,
                        const std::optional<std::string>& last_error) const {
    return boost::json::serialize(
        to_json(pellix::HttpPollerStatus{running, server_.url(target), interval_ms, received, last_error}));
  }

  CapturedOutput output_;
  RecordingApp app_;
  pellix::Runtime runtime_{2};
  UdpReceiver receiver_;
  pellix::OscSettings osc_;
  pellix::SharedCell<pellix::WsServer> ws_server_ = pellix::make_cell<pellix::WsServer>();
  HttpServer server_;
  pellix::HttpPoller poller_;
};

TEST(HttpPoller, StatusBeforeAnyStart) {
  EXPECT_EQ(boost::json::serialize(to_json(pellix::HttpPoller().status())),
            R"({"running":false,"url":"","intervalMs":100,"messagesReceived":0,"lastError":null})");
}

// One poller, one answer per tick: each step's answer is routed after the previous step's
// effect was seen, inside the interval, so every poll meets the answer of its step. The
// interval is the test thread's margin for that, and a loaded machine can hold the thread
// for a good part of a second.
TEST_F(HttpPollerTest, EachPollSetsTheCountAndTheLastError) {
  const std::uint16_t ws_port = free_tcp_port();
  ASSERT_TRUE(ws_server_->lock()->start(ws_port, runtime_.executor()));
  auto client = WsTestClient::connected(ws_port);
  ASSERT_TRUE(eventually([&] { return ws_server_->lock()->status().client_count == 1; }));

  struct Step {
    const char* name;
    HttpReply reply;
    std::uint64_t received;
    std::optional<std::string> last_error;
    std::optional<Bytes> datagram;  // what the OSC target receives
    const char* osc_target_port = nullptr;
  };
  auto text = [](const char* body) { return HttpReply::text(body); };
  const std::string port_text = std::to_string(receiver_.port());
  const std::vector<Step> steps = {
      {"Base64 with blanks around", text("  AQID\r\n"), 1, std::nullopt, Bytes{1, 2, 3}},
      {"500", HttpReply::status_only(500), 1, "HTTP poll error: HTTP 500 Internal Server Error", std::nullopt},
      {"empty body clears the error", text(""), 1, std::nullopt, std::nullopt},
      {"padding missing", text("AQI"), 1,
       "HTTP poll error: Failed to decode base64: the length 3 is not a multiple of 4", std::nullopt},
      {"204 is no error", HttpReply::status_only(204), 1, std::nullopt, std::nullopt},
      {"404", HttpReply::status_only(404), 1, "HTTP poll error: HTTP 404 Not Found", std::nullopt},
      {"not OSC, Unicode blanks around", text("\u00A0AAEC/w==\u3000\n"), 2, std::nullopt, Bytes{0, 1, 2, 255}},
      {"599 has no reason phrase", HttpReply::status_only(599), 2, "HTTP poll error: HTTP 599 Unknown",
       std::nullopt},
      {"white space only", text(" \t\r\n "), 2, std::nullopt, std::nullopt},
      {"the UDP send fails", text("AQID"), 2, "HTTP poll error: Failed to send UDP: invalid port number \"99999\"",
       std::nullopt, "99999"},
      {"500 again", HttpReply::status_only(500), 2, "HTTP poll error: HTTP 500 Internal Server Error",
       std::nullopt},
  };

  constexpr std::uint64_t interval = 1000;
  std::vector<std::string> expected_events;
  std::vector<std::string> expected_lines;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    *osc_.port->lock() = step.osc_target_port ? step.osc_target_port : port_text;
    server_.route("/osc", step.reply);
    if (i == 0) start("/osc", interval);
    const std::string expected = status_of(true, "/osc", interval, step.received, step.last_error);
    ASSERT_TRUE(eventually([&] { return status() == expected; }, 5s)) << status() << "\nwanted " << expected;
    EXPECT_EQ(server_.hits("/osc"), i + 1);
    if (step.datagram) {
      auto got = receiver_.receive(1s);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes, *step.datagram);
    }
    if (step.last_error) {
      expected_events.push_back("http-poller-error " + *step.last_error);
      expected_lines.push_back(*step.last_error);
    } else if (step.datagram) {
      expected_events.push_back("http-poller-osc " + std::string(i == 0 ? "AQID" : "AAEC/w=="));
    }
  }
  poller_.stop();

  std::vector<std::string> events;
  for (const auto& event : app_.events()) events.push_back(event.name + " " + text_of(event.payload));
  EXPECT_EQ(events, expected_events);
  EXPECT_FALSE(receiver_.receive(100ms)) << "only the two packets that were sent";
  EXPECT_EQ(client->read(), "AQID");
  EXPECT_EQ(client->read(), "AAEC/w==") << "a failed UDP send is not broadcast";

  std::string err = output_.err();
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
    if (err.compare(at, 16, "HTTP poll error:") == 0) lines.push_back(err.substr(at, end - at));
  EXPECT_EQ(lines, expected_lines);

  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
  }
  EXPECT_EQ(output_.out().find(kToken), std::string::npos);
  EXPECT_EQ(err.find(kToken), std::string::npos);

  // A stop keeps the last count and error readable, and polls no more.
  const std::string stopped = status_of(false, "/osc", interval, 2, steps.back().last_error);
  EXPECT_EQ(status(), stopped);
  const std::size_t hits = server_.hits("/osc");
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * interval));
  EXPECT_EQ(server_.hits("/osc"), hits);
  EXPECT_EQ(status(), stopped);

  // The next start clears both before its first poll has answered.
  HttpReply slow = HttpReply::text("AQID");
  slow.delay = 300ms;
  server_.route("/osc", slow);
  start("/osc", kHour);
  EXPECT_EQ(status(), status_of(true, "/osc", kHour, 0, std::nullopt));
  EXPECT_TRUE(eventually([&] { return status() == status_of(true, "/osc", kHour, 1, std::nullopt); }, 3s));
}

TEST_F(HttpPollerTest, TicksEveryIntervalFromTheStart) {
  struct Period {
    std::uint64_t interval_ms;
    std::chrono::steady_clock::duration period;
  };
  const Period periods[] = {
      {0, 10ms}, {5, 10ms}, {10, 10ms}, {11, 11ms}, {100, 100ms}, {kHour, 1h},
      {std::numeric_limits<std::uint64_t>::max(), std::chrono::steady_clock::duration::max()},
      {9'223'372'036'854, std::chrono::steady_clock::duration::max()},
  };
  for (const auto& p : periods) {
    SCOPED_TRACE(p.interval_ms);
    EXPECT_EQ(pellix::poll_period(p.interval_ms), p.period);
  }

  // A poll never comes before its time and, polls being caught up, every poll that fell due
  // comes: each interval is checked by the time its n-th poll takes (at least n - 1 periods
  // after the start, however busy the machine), never by a count within a fixed window.
  struct Case {
    const char* name;
    std::uint64_t interval_ms;
    std::chrono::milliseconds period;
    std::size_t polls;
  };
  const Case cases[] = {
      {"interval 5 runs at 10 ms", 5, 10ms, 61},
      {"interval 0 runs at 10 ms", 0, 10ms, 61},
      {"interval 100", 100, 100ms, 11},
  };
  server_.route("/tick", HttpReply::status_only(204));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.hits("/tick");
    const auto started = std::chrono::steady_clock::now();
    start("/tick", c.interval_ms);
    ASSERT_TRUE(eventually([&] { return server_.hits("/tick") - before >= c.polls; }, 10s));
    const auto took = std::chrono::steady_clock::now() - started;
    poller_.stop();
    EXPECT_GE(took, (c.polls - 1) * c.period);
    // A request in flight at the stop may still arrive, late on a busy machine: the next case
    // counts from a quiet moment.
    for (std::size_t seen = server_.hits("/tick"), round = 0; round < 50; ++round) {
      std::this_thread::sleep_for(100ms);
      if (server_.hits("/tick") == seen) break;
      seen = server_.hits("/tick");
    }
  }

  // The first poll goes out at once, whatever the interval: an hour, and the largest
  // interval, which saturates rather than wrapping into the past.
  const Case once[] = {
      {"an hour: the first poll only", kHour, 0ms, 1},
      {"the largest interval saturates", std::numeric_limits<std::uint64_t>::max(), 0ms, 1},
  };
  for (const auto& c : once) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.hits("/tick");
    start("/tick", c.interval_ms);
    ASSERT_TRUE(eventually([&] { return server_.hits("/tick") > before; }, 5s)) << "the first poll at once";
    std::this_thread::sleep_for(300ms);
    poller_.stop();
    EXPECT_EQ(server_.hits("/tick") - before, 1u);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(app_.count("http-poller-error"), 0u);
}

// Ticks that fell due during a slow answer are not skipped: they follow back to back until
// the schedule is caught up.
TEST_F(HttpPollerTest, SlowAnswerIsFollowedByTheTicksThatFellDue) {
  HttpReply slow = HttpReply::status_only(204);
  slow.delay = 1000ms;
  server_.route("/slow", slow);
  const auto started = std::chrono::steady_clock::now();
  start("/slow", 100);
  ASSERT_TRUE(eventually([&] { return server_.hits("/slow") == 1; }, 1s));
  server_.route("/slow", HttpReply::status_only(204));
  // Ticks at 100 ms to 1000 ms were due when the slow answer came: they follow back to back,
  // so the eleventh poll comes soon after the answer. Skipping or delaying the missed ticks
  // would put it at about 2000 ms; the bound leaves the catch-up 700 ms on a busy machine.
  ASSERT_TRUE(eventually([&] { return server_.hits("/slow") >= 11; }, 5s));
  const auto caught_up = std::chrono::steady_clock::now() - started;
  EXPECT_GE(caught_up, 950ms);
  EXPECT_LT(caught_up, 1700ms);
  // Never ahead of the schedule: at most one poll per period since the start, and the first.
  const std::size_t hits = server_.hits("/slow");
  const auto now = std::chrono::steady_clock::now() - started;
  EXPECT_LE(hits, static_cast<std::size_t>(now / 100ms) + 1);
}

TEST_F(HttpPollerTest, FailedRequestsFailEveryTick) {
  const std::uint16_t closed = free_tcp_port();
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"nothing listens on the port", fmt::format("http://127.0.0.1:{}/osc", closed)},
      {"not a URL", "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = app_.count("http-poller-error");
    poller_.start(c.url, 20, kToken, pellix::PollerOutputs{app_, osc_, ws_server_}, runtime_.executor());
    ASSERT_TRUE(app_.wait_for("http-poller-error", before + 3));
    poller_.stop();
    auto errors = app_.payloads("http-poller-error");
    const std::string first = text_of(errors[before]);
    EXPECT_EQ(first.rfind("HTTP poll error: Request failed: ", 0), 0u) << first;
    EXPECT_GT(first.size(), std::string("HTTP poll error: Request failed: ").size());
    // curl names the time a failed connect took ("after 0 ms"), which differs between ticks on
    // a busy machine; the rest of the text is the same every time.
    const auto same_failure = [](const std::string& text) {
      return std::regex_replace(text, std::regex(R"(after \d+ ms)"), "after N ms");
    };
    for (std::size_t i = before; i < errors.size(); ++i) {
      EXPECT_EQ(same_failure(text_of(errors[i])), same_failure(first));
    }
    const auto status = poller_.status();
    ASSERT_TRUE(status.last_error.has_value());
    EXPECT_EQ(same_failure(*status.last_error), same_failure(first));
    EXPECT_EQ(status.messages_received, 0u);
    EXPECT_EQ(status.url, c.url) << "kept as given";
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_FALSE(receiver_.receive(50ms));
  EXPECT_EQ(output_.err().find(kToken), std::string::npos);
}

// An error that quotes what the user typed (the URL's scheme, the OSC target's port) reaches
// the interface whole; its line cuts the quote at 1,000 characters.
TEST_F(HttpPollerTest, AnErrorLineCutsTheTextItQuotes) {
  server_.route("/osc", HttpReply::text("AQID"));
  struct Case {
    const char* name;
    std::string url;
    std::string port;
    std::string error;  // as the interface gets it
  };
  const std::string scheme(3000, 'a');
  const std::string port(3000, '9');
  const Case cases[] = {
      {"an unsupported scheme", scheme + "://127.0.0.1/osc", std::to_string(receiver_.port()),
       "Request failed: unsupported URL scheme: " + scheme},
      {"a port that is not one", server_.url("/osc"), port, "Failed to send UDP: invalid port number \"" + port + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *osc_.port->lock() = c.port;
    const std::size_t before = app_.count("http-poller-error");
    poller_.start(c.url, kHour, kToken, pellix::PollerOutputs{app_, osc_, ws_server_}, runtime_.executor());
    ASSERT_TRUE(app_.wait_for("http-poller-error", before + 1));
    poller_.stop();
    EXPECT_EQ(text_of(app_.payloads("http-poller-error").at(before)), "HTTP poll error: " + c.error);
    EXPECT_EQ(poller_.status().last_error, "HTTP poll error: " + c.error);
    const std::string line = "HTTP poll error: " + c.error.substr(0, 1000) +
                             fmt::format("... (cut at 1000 of {} characters)\n", c.error.size());
    EXPECT_EQ(CapturedOutput::count(output_.err(), line), 1u);
  }
}

// A transfer still in flight when the poller stops belongs to nobody: it sends, counts and
// reports nothing, neither into the stopped run nor into the next one.
TEST_F(HttpPollerTest, StopDuringARequestReportsNothing) {
  HttpReply slow = HttpReply::text("AQID");
  slow.delay = 400ms;
  server_.route("/slow", slow);
  server_.route("/empty", HttpReply::text(""));
  start("/slow", kHour);
  ASSERT_TRUE(eventually([&] { return server_.hits("/slow") == 1; }, 1s));
  poller_.stop();
  start("/empty", kHour);
  ASSERT_TRUE(eventually([&] { return server_.hits("/empty") == 1; }, 1s));
  std::this_thread::sleep_for(700ms);  // past the slow answer
  EXPECT_EQ(status(), status_of(true, "/empty", kHour, 0, std::nullopt));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_FALSE(receiver_.receive(50ms));
  EXPECT_EQ(output_.err().find("HTTP poll error"), std::string::npos);
}

}  // namespace
