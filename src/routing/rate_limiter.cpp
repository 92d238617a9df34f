#include "routing/rate_limiter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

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
  events.emit("outgoing-osc", json::string(osc_message_text(message)));
}

namespace {

// The tick period and the timer arithmetic saturate, so a huge rateMs means "never" rather
// than an overflowed, past deadline.
Clock::duration tick_period(std::uint64_t rate_ms) {
  const std::uint64_t ms = std::max<std::uint64_t>(rate_ms, 1);
  constexpr auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  if (ms >= static_cast<std::uint64_t>(max_ms)) return Clock::duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

Clock::time_point saturating_add(Clock::time_point at, Clock::duration period) {
  if (Clock::time_point::max() - at < period) return Clock::time_point::max();
  return at + period;
}

void report_send_error(const std::string& error) { eprint_line(fmt::format("Rate limiter send error: {}", error)); }

}  // namespace

// The limiter's state. The strand is its command queue: commands are posted in the order
// they are queued and handled one at a time, interleaved with the ticks. The mutex is held
// for the whole handling of a command or a tick and by stop(), so that once stop() has
// returned nothing of this limiter sends or emits any more.
struct RateLimiter::Core : std::enable_shared_from_this<RateLimiter::Core> {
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

  std::mutex mutex;  // guards everything below, the timer included
  net::steady_timer timer;
  std::uint64_t timer_generation = 0;
  Clock::time_point next_tick;
  RateLimiterConfig config;
  std::unordered_map<std::string, Pending> discard;
  std::unordered_map<std::string, std::vector<osc::Message>> aggregate;
  std::uint64_t aggregate_count = 0;
  RateLimiterStats counters;
  std::shared_ptr<EventEmitter> events;
  PacketSender sender;
  std::vector<std::uint8_t> encoded;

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

  void emit_stats() { events->emit("rate-limiter-stats", write_rate_limiter_stats(stats())); }

  void send(std::span<const std::uint8_t> packet, const osc::Message& message) {
    auto sent = sender(packet);
    if (!sent) {
      report_send_error(sent.error());
      return;
    }
    ++counters.messages_sent;
    emit_outgoing_osc(*events, message);
  }

  // A new timer whose first tick comes at once. Caller holds the mutex.
  void restart_timer() {
    ++timer_generation;
    next_tick = Clock::now();
    arm_timer();
  }

  void arm_timer() {
    timer.expires_at(next_tick);
    timer.async_wait(net::bind_executor(
        strand, [self = shared_from_this(), generation = timer_generation](boost::system::error_code ec) {
          self->on_timer(ec, generation);
        }));
  }

  void on_timer(boost::system::error_code ec, std::uint64_t generation) {
    std::lock_guard lock(mutex);
    if (ec || stopped || generation != timer_generation) return;
    tick();
    // Missed ticks come back to back until the timer has caught up.
    next_tick = saturating_add(next_tick, tick_period(config.rate_ms));
    arm_timer();
  }

  void handle_enqueue(osc::Message message, std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    ++counters.messages_queued;
    switch (config.strategy) {
      case RateLimitStrategy::None: send(packet, message); break;
      case RateLimitStrategy::Discard: {
        auto it = discard.find(message.address);
        if (it != discard.end()) {
          ++counters.messages_discarded;
          it->second = Pending{std::move(message), std::move(packet)};
        } else if (discard.size() >= config.max_queue_size) {
          ++counters.messages_discarded;
        } else {
          std::string address = message.address;
          discard.emplace(std::move(address), Pending{std::move(message), std::move(packet)});
        }
        break;
      }
      case RateLimitStrategy::Aggregate: {
        if (aggregate_count >= config.max_queue_size) {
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
    if (stopped) return;
    const std::uint64_t old_rate = config.rate_ms;
    config = std::move(update);
    // The maps stay: entries of another strategy wait until it is current again.
    if (config.rate_ms != old_rate) restart_timer();
    emit_stats();
  }

  void tick() {
    switch (config.strategy) {
      case RateLimitStrategy::None: break;
      case RateLimitStrategy::Discard: {
        auto taken = std::exchange(discard, {});
        for (auto& [address, pending] : taken) send(pending.packet, pending.message);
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
          send(encoded, merged);
        }
        break;
      }
    }
    emit_stats();
  }

  void stop() {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    timer.cancel();
    discard.clear();
    aggregate.clear();
    aggregate_count = 0;
    // Let go of the output and the interface at once; posted commands find `stopped`.
    sender = nullptr;
    events.reset();
  }
};

std::shared_ptr<RateLimiter> RateLimiter::start(Strand strand, RateLimiterConfig config,
                                                std::shared_ptr<EventEmitter> events, PacketSender sender) {
  auto core = std::make_shared<Core>(std::move(strand), std::move(config), std::move(events), std::move(sender));
  {
    std::lock_guard lock(core->mutex);
    core->restart_timer();
  }
  return std::shared_ptr<RateLimiter>(new RateLimiter(std::move(core)));
}

RateLimiter::~RateLimiter() { core_->stop(); }

void RateLimiter::stop() { core_->stop(); }

Status RateLimiter::enqueue(osc::Message message, std::vector<std::uint8_t> packet) {
  if (core_->stopped) return fail("Failed to queue message: channel closed");
  net::post(core_->strand, [core = core_, message = std::move(message), packet = std::move(packet)]() mutable {
    core->handle_enqueue(std::move(message), std::move(packet));
  });
  return {};
}

Status RateLimiter::update_config(RateLimiterConfig config) {
  if (core_->stopped) return fail("Failed to update config: channel closed");
  net::post(core_->strand, [core = core_, config = std::move(config)]() mutable { core->handle_update(std::move(config)); });
  return {};
}

}  // namespace pellix
