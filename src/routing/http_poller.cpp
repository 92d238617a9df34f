#include "routing/http_poller.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/saturating_time.hpp"
#include "platform/codec/base64.hpp"
#include "platform/net/http_client.hpp"
#include "platform/system/line_output.hpp"
#include "platform/text/unicode_space.hpp"
#include "routing/ws_server.hpp"

namespace pellix {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMinPeriodMs = 10;

struct HttpPollerStats {
  std::optional<std::string> last_error;
  std::uint64_t messages_received = 0;
};

}  // namespace

// What one start's task shares with the HttpPoller. Each start makes a new one, so a task
// that is still finishing after its abort only ever touches its own run.
struct detail::PollerRun {
  // Set by stop() before the abort: the task checks it after every wait, so a transfer that
  // returns after the stop sends, counts and reports nothing.
  std::atomic<bool> stopped{false};
  Cell<HttpPollerStats> stats;
};

namespace {

struct PollJob {
  std::string url;
  std::uint64_t interval_ms;
  std::string token;
  PollerOutputs outputs;
  std::shared_ptr<detail::PollerRun> run;
};

// One answer, from its status to the sent packet. An empty or blank body is no failure.
Status deliver(const HttpResponse& response, const PollJob& job) {
  if (!response.success())
    return fail(fmt::format("HTTP {} {}", response.status, http_status_reason(response.status).value_or("Unknown")));
  auto text = http_read_text(response);
  if (!text) return fail(fmt::format("Failed to read response: {}", text.error()));
  const std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return {};
  auto bytes = base64_decode(trimmed);
  if (!bytes) return fail(fmt::format("Failed to decode base64: {}", bytes.error()));
  // Sent as they are: the bytes are not checked to be an OSC packet.
  if (auto sent = send_and_broadcast(job.outputs.osc, job.outputs.ws_server, *bytes); !sent) return sent;
  // The decoder accepts only the one canonical text of each byte string, so the trimmed body
  // is exactly the Base64 text the clients were sent.
  job.outputs.events.emit_text("http-poller-osc", trimmed);
  ++job.run->stats.lock()->messages_received;
  return {};
}

void record(const Status& polled, const PollJob& job) {
  if (polled) {
    job.run->stats.lock()->last_error.reset();
    return;
  }
  const auto poll_error = [](const auto& error) { return fmt::format("HTTP poll error: {}", error); };
  std::string line = poll_error(polled.error());
  // The error can quote the URL or the OSC target as the user typed them: the line written
  // cuts it, the interface gets it whole.
  eprint_line(poll_error(quote_for_line(polled.error(), kLineQuoteChars)));
  auto stats = job.run->stats.lock();
  stats->last_error = line;
  job.outputs.events.emit_text("http-poller-error", line);
}

// Ticks every period from the start, the first at once. A poll that outlasts the period is
// followed at once by the ticks that fell due meanwhile, until the schedule is caught up;
// polls never overlap.
asio::awaitable<void> poll_loop(PollJob job) {
  HttpClient client;  // one per task, so its connections are reused between polls
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::duration period = poll_period(job.interval_ms);
  const HttpHeaders headers{{"Authorization", "Bearer " + job.token}};
  Clock::time_point due = Clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec || job.run->stopped.load()) co_return;
    due = saturating_add(due, period);
    // Named before the await: g++ 12 mishandles temporaries inside a co_await expression.
    HttpRequest request{"GET", job.url, headers, {}};
    auto response = co_await client.request(std::move(request));
    if (job.run->stopped.load()) co_return;
    record(response ? deliver(*response, job) : fail(fmt::format("Request failed: {}", response.error())), job);
  }
}

}  // namespace

Clock::duration poll_period(std::uint64_t interval_ms) { return saturating_millis(std::max(interval_ms, kMinPeriodMs)); }

boost::json::object to_json(const HttpPollerStatus& status) {
  boost::json::object out;
  out["running"] = status.running;
  out["url"] = status.url;
  out["intervalMs"] = status.interval_ms;
  out["messagesReceived"] = status.messages_received;
  if (status.last_error)
    out["lastError"] = *status.last_error;
  else
    out["lastError"] = nullptr;
  return out;
}

HttpPoller::HttpPoller() : run_(std::make_shared<detail::PollerRun>()) {}

HttpPoller::~HttpPoller() { stop(); }

void HttpPoller::start(std::string url, std::uint64_t interval_ms, std::string token, PollerOutputs outputs,
                       const Executor& executor) {
  stop();
  url_ = url;
  interval_ms_ = interval_ms;
  run_ = std::make_shared<detail::PollerRun>();
  task_ = spawn_task(executor, poll_loop(PollJob{std::move(url), interval_ms, std::move(token), std::move(outputs), run_}));
  running_ = true;
}

void HttpPoller::stop() {
  running_ = false;
  run_->stopped.store(true);
  task_.abort();
  task_ = TaskHandle();
}

HttpPollerStatus HttpPoller::status() const {
  HttpPollerStatus out{running_, url_, interval_ms_, 0, std::nullopt};
  auto stats = run_->stats.lock();
  out.messages_received = stats->messages_received;
  out.last_error = stats->last_error;
  return out;
}

}  // namespace pellix
