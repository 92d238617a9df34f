#include "routing/rate_limiter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "platform/async/saturating_time.hpp"
#include "platform/system/line_output.hpp"
#include "routing/osc_args.hpp"

namespace pellix {

namespace net = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

std::string_view strategy_text(RateLimitStrategy strategy) {
  switch (strategy) {
    case RateLimitStrategy::None: return "none";
    case RateLimitStrategy::Discard: return "discard";
    case RateLimitStrategy::Aggregate: return "aggregate";
  }
  return "none";
}

std::optional<RateLimitStrategy> parse_strategy(std::string_view text) {
  if (text == "none") return RateLimitStrategy::None;
  if (text == "discard") return RateLimitStrategy::Discard;
  if (text == "aggregate") return RateLimitStrategy::Aggregate;
  return std::nullopt;
}

std::string_view strategy_display_name(RateLimitStrategy strategy) {
  switch (strategy) {
    case RateLimitStrategy::None: return "None";
    case RateLimitStrategy::Discard: return "Discard";
    case RateLimitStrategy::Aggregate: return "Aggregate";
  }
  return "None";
}

json::object write_rate_limiter_config(const RateLimiterConfig& config) {
  json::object map;
  for (const auto& [address, type] : config.message_type_map) map[address] = message_type_text(type);
  json::object out;
  out["strategy"] = strategy_text(config.strategy);
  out["rateMs"] = config.rate_ms;
  out["maxQueueSize"] = config.max_queue_size;
  out["messageTypeMap"] = std::move(map);
  return out;
}

json::object write_rate_limiter_stats(const RateLimiterStats& stats) {
  json::object out;
  out["strategy"] = strategy_text(stats.strategy);
  out["rateMs"] = stats.rate_ms;
  out["queueSize"] = stats.queue_size;
  out["messagesQueued"] = stats.messages_queued;
  out["messagesSent"] = stats.messages_sent;
  out["messagesDiscarded"] = stats.messages_discarded;
  out["messagesAggregated"] = stats.messages_aggregated;
  return out;
}

void emit_outgoing_osc(EventEmitter& events, const osc::Message& message) {
  if (events.wants("outgoing-osc")) events.emit_text("outgoing-osc", osc_message_text(message));
}

namespace {

// 0 ticks every millisecond.
Clock::duration tick_period(std::uint64_t rate_ms) { return saturating_millis(std::max<std::uint64_t>(rate_ms, 1)); }

// The error quotes the target as the user typed it; a send that fails fails for every action.
void report_send_error(const std::string& error) {
  eprint_line(fmt::format("Rate limiter send error: {}", quote_for_line(error, kLineQuoteChars)));
}

Status queue_closed() { return fail("Failed to queue message: channel closed"); }

// 0 sets no bound.
bool is_full(std::size_t waiting, std::uint64_t max_queue_size) {
  return max_queue_size != 0 && waiting >= max_queue_size;
}

}  // namespace

// The limiter's state. A queued message is handled at once on the caller's thread, so an
// action under "none" goes out on the thread that read it (or, for a backlog, on the
// session's sending lane, a batch at a time), with no hand-off per message; a new
// configuration and the ticks run on the limiter's strand. The mutex is held for the whole
// handling of a command or a tick, sends included, so stop() never takes it: it raises
// `stopped`, which every handling checks under the mutex before it starts and before and
// after each send, and the handling that sees it lets go of what the limiter holds.
struct RateLimiter::Core {
  struct Pending {
    osc::Message message;
    std::vector<std::uint8_t> packet;
  };

  Core(Strand run_on, RateLimiterConfig initial, std::shared_ptr<EventEmitter> emitter, PacketSender packet_sender)
      : strand(std::move(run_on)),
        timer(strand),
        config(std::move(initial)),
        events(std::move(emitter)),
        sender(std::move(packet_sender)) {}

  Strand strand;
  std::atomic<bool> stopped{false};
  // Used on the strand only: the tick task waits on it, a new tick period cancels it.
  net::steady_timer timer;

  // Held only while a stats report goes out; stop() waits for it, never for a send.
  std::mutex report_mutex;

  std::mutex mutex;  // guards everything below; never held by stop()
  // Changed with the tick period: the tick task starts a new schedule, its first tick at once.
  std::uint64_t schedule = 0;
  RateLimiterConfig config;
  std::unordered_map<std::string, Pending> discard;
  std::unordered_map<std::string, std::vector<osc::Message>> aggregate;
  std::uint64_t aggregate_count = 0;
  RateLimiterStats counters;
  std::shared_ptr<EventEmitter> events;
  PacketSender sender;
  std::vector<std::uint8_t> encoded;
  // Reused by enqueue_all under "none".
  std::vector<std::span<const std::uint8_t>> packet_views;
  std::vector<Status> results;
  TaskHandle ticks;

  RateLimiterStats stats() const {
    RateLimiterStats s = counters;
    s.strategy = config.strategy;
    s.rate_ms = config.rate_ms;
    switch (config.strategy) {
      case RateLimitStrategy::None: s.queue_size = 0; break;
      case RateLimitStrategy::Discard: s.queue_size = discard.size(); break;
      case RateLimitStrategy::Aggregate: s.queue_size = aggregate_count; break;
    }
    return s;
  }

  // The limiter whose stats report this thread is delivering, if any: a listener may stop
  // the limiter from inside its report, on the thread that holds both locks.
  static inline thread_local const Core* reporting_here = nullptr;

  // Under the mutex. A report under way when stop() comes is out before stop() returns, and
  // none starts after it: a stopped limiter's last counters never overwrite its successor's.
  void emit_stats() {
    auto payload = write_rate_limiter_stats(stats());
    std::lock_guard report(report_mutex);
    if (stopped) return;
    const Core* outer = std::exchange(reporting_here, this);
    events->emit_snapshot("rate-limiter-stats", std::move(payload));
    reporting_here = outer;
    if (stopped) let_go();
  }

  // False, sending nothing or reporting nothing, once the limiter has stopped.
  bool send(std::span<const std::uint8_t> packet, const osc::Message& message) {
    if (stopped) return false;
    Status sent;
    sender(std::span(&packet, 1), std::span(&sent, 1));
    if (stopped) return false;
    count_sent(sent, message);
    return true;
  }

  // The outcome of one message's send: counted and reported, or written as an error.
  void count_sent(const Status& sent, const osc::Message& message) {
    if (!sent) {
      report_send_error(sent.error());
      return;
    }
    ++counters.messages_sent;
    emit_outgoing_osc(*events, message);
  }

  // Whether the message is taken is decided here, under the lock, so that a result of success
  // always means taken.
  Status handle_enqueue(osc::Message message, std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mutex);
    if (stopped) return let_go_refusing();
    take(std::move(message), std::move(packet));
    if (stopped) let_go();
    return {};
  }

  Status handle_all(std::span<QueuedMessage> messages, const std::function<void(std::size_t)>& before) {
    std::lock_guard lock(mutex);
    if (stopped) return let_go_refusing();
    if (config.strategy != RateLimitStrategy::None) {
      for (std::size_t i = 0; i < messages.size(); ++i) {
        before(i);
        take(std::move(messages[i].message), std::move(messages[i].packet));
      }
      if (stopped) let_go();
      return {};
    }
    // Every message is announced before the first packet can leave (one system call sends them all).
    for (std::size_t i = 0; i < messages.size(); ++i) before(i);
    counters.messages_queued += messages.size();
    packet_views.clear();
    for (const QueuedMessage& queued : messages) packet_views.emplace_back(queued.packet);
    results.assign(messages.size(), Status{});
    if (!stopped) sender(packet_views, results);
    if (stopped) {
      let_go();
      return {};
    }
    for (std::size_t i = 0; i < messages.size(); ++i) count_sent(results[i], messages[i].message);
    return {};
  }

  // One queued message, under the lock.
  void take(osc::Message message, std::vector<std::uint8_t> packet) {
    ++counters.messages_queued;
    switch (config.strategy) {
      case RateLimitStrategy::None: (void)send(packet, message); break;
      case RateLimitStrategy::Discard: {
        auto it = discard.find(message.address);
        if (it != discard.end()) {
          ++counters.messages_discarded;
          it->second = Pending{std::move(message), std::move(packet)};
        } else if (is_full(discard.size(), config.max_queue_size)) {
          ++counters.messages_discarded;
        } else {
          std::string address = message.address;
          discard.emplace(std::move(address), Pending{std::move(message), std::move(packet)});
        }
        break;
      }
      case RateLimitStrategy::Aggregate: {
        if (is_full(aggregate_count, config.max_queue_size)) {
          ++counters.messages_discarded;
          break;
        }
        auto it = aggregate.find(message.address);
        if (it == aggregate.end()) it = aggregate.try_emplace(message.address).first;
        it->second.push_back(std::move(message));
        ++aggregate_count;
        break;
      }
    }
  }

  void handle_update(RateLimiterConfig update) {
    std::lock_guard lock(mutex);
    if (stopped) {
      let_go();
      return;
    }
    const std::uint64_t old_rate = config.rate_ms;
    config = std::move(update);
    // The maps stay: entries of another strategy wait until it is current again.
    if (config.rate_ms != old_rate) {
      ++schedule;
      timer.cancel();  // on the strand, like the tick task's waits
    }
    emit_stats();
  }

  void tick() {
    switch (config.strategy) {
      case RateLimitStrategy::None: break;
      case RateLimitStrategy::Discard: {
        auto taken = std::exchange(discard, {});
        for (auto& [address, pending] : taken) {
          if (!send(pending.packet, pending.message)) break;
        }
        break;
      }
      case RateLimitStrategy::Aggregate: {
        auto taken = std::exchange(aggregate, {});
        aggregate_count = 0;
        for (auto& [address, messages] : taken) {
          counters.messages_aggregated += messages.size() - 1;
          auto rule = config.message_type_map.find(address);
          const MessageType type = rule == config.message_type_map.end() ? MessageType::Default : rule->second;
          const osc::Message merged = aggregate_messages(address, messages, type);
          if (auto done = osc::encode(merged, encoded); !done) {
            eprint_line(fmt::format("Failed to encode aggregated OSC: {}", done.error()));
            continue;
          }
          if (!send(encoded, merged)) break;
        }
        break;
      }
    }
    if (stopped) {
      let_go();
      return;
    }
    emit_stats();
  }

  // Under the lock, once stopped: the pending entries go unsent, and the output and the
  // interface are let go.
  void let_go() {
    discard.clear();
    aggregate.clear();
    aggregate_count = 0;
    sender = nullptr;
    events.reset();
  }

  Status let_go_refusing() {
    let_go();
    return queue_closed();
  }

  void stop() {
    if (stopped.exchange(true)) return;
    // Inside its own report this thread holds both locks: that report is the last, and the
    // handling lets go once it returns.
    const bool in_own_report = reporting_here == this;
    if (!in_own_report) { std::lock_guard report(report_mutex); }
    ticks.abort();
    if (in_own_report) return;
    // A handling under way (its send may block for long) lets go itself once it sees `stopped`;
    // the rest goes with the limiter.
    std::unique_lock lock(mutex, std::try_to_lock);
    if (lock.owns_lock()) let_go();
  }
};

namespace {

// Ticks every period from the start of a schedule, the first at once; missed ticks come back
// to back until the schedule has caught up. A new tick period starts a new schedule.
net::awaitable<void> tick_loop(std::shared_ptr<RateLimiter::Core> core) {
  std::uint64_t schedule = 0;
  {
    std::lock_guard lock(core->mutex);
    schedule = core->schedule;
  }
  Clock::time_point due = Clock::now();
  for (;;) {
    core->timer.expires_at(due);
    auto [ec] = co_await core->timer.async_wait(net::as_tuple(net::use_awaitable));
    std::lock_guard lock(core->mutex);
    if (core->stopped) {
      core->let_go();
      co_return;
    }
    if (core->schedule != schedule) {
      schedule = core->schedule;
      due = Clock::now();
      continue;
    }
    if (ec) continue;  // cancelled for a schedule that is already current: wait again
    core->tick();
    due = saturating_add(due, tick_period(core->config.rate_ms));
  }
}

}  // namespace

std::shared_ptr<RateLimiter> RateLimiter::start(Strand strand, RateLimiterConfig config,
                                                std::shared_ptr<EventEmitter> events, PacketSender sender) {
  auto core = std::make_shared<Core>(strand, std::move(config), std::move(events), std::move(sender));
  {
    std::lock_guard lock(core->mutex);
    core->ticks = spawn_task(std::move(strand), tick_loop(core));
  }
  return std::shared_ptr<RateLimiter>(new RateLimiter(std::move(core)));
}

RateLimiter::~RateLimiter() { core_->stop(); }

void RateLimiter::stop() { core_->stop(); }

Status RateLimiter::enqueue(osc::Message message, std::vector<std::uint8_t> packet) {
  return core_->handle_enqueue(std::move(message), std::move(packet));
}

Status RateLimiter::enqueue_all(std::span<QueuedMessage> messages, const std::function<void(std::size_t)>& before) {
  return core_->handle_all(messages, before);
}

Status RateLimiter::accepts() const {
  if (core_->stopped) return queue_closed();
  return {};
}

Status RateLimiter::update_config(RateLimiterConfig config) {
  if (core_->stopped) return fail("Failed to update config: channel closed");
  // Posted, so the caller (the main thread, for a command) never waits on the limiter's lock.
  net::post(core_->strand, [core = core_, config = std::move(config)]() mutable { core->handle_update(std::move(config)); });
  return {};
}

}  // namespace pellix
