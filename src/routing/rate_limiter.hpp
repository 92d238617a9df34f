#pragma once
// The rate limiter between the cloud session and the OSC output: it sends each queued packet
// at once (none), keeps the latest per address until the next tick (discard), or merges all
// messages of a tick period per address (aggregate), and reports its counters as
// "rate-limiter-stats" on every tick and every configuration change.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/async/events.hpp"
#include "platform/async/task.hpp"
#include "platform/codec/osc_codec.hpp"
#include "platform/result.hpp"
#include "routing/osc_output.hpp"
#include "routing/rate_merge.hpp"

namespace pellix {

enum class RateLimitStrategy { None, Discard, Aggregate };

// "none", "discard", "aggregate"; parsing is exact (no trimming, no case folding).
std::string_view strategy_text(RateLimitStrategy strategy);
std::optional<RateLimitStrategy> parse_strategy(std::string_view text);
// "None", "Discard", "Aggregate".
std::string_view strategy_display_name(RateLimitStrategy strategy);

struct RateLimiterConfig {
  RateLimitStrategy strategy = RateLimitStrategy::None;
  // Tick period; 0 ticks every millisecond but is reported as 0.
  std::uint64_t rate_ms = 16;
  // The most that waits for a tick: addresses under discard, messages under aggregate; 0 sets
  // no bound.
  std::uint64_t max_queue_size = 1000;
  // Merge rule per OSC address (compared exactly); an address not held merges as Default.
  std::map<std::string, MessageType, std::less<>> message_type_map;

  bool operator==(const RateLimiterConfig&) const = default;
};

// {"strategy":"none","rateMs":16,"maxQueueSize":1000,"messageTypeMap":{}}
boost::json::object write_rate_limiter_config(const RateLimiterConfig& config);

struct RateLimiterStats {
  RateLimitStrategy strategy = RateLimitStrategy::None;
  std::uint64_t rate_ms = 0;
  std::uint64_t queue_size = 0;
  std::uint64_t messages_queued = 0;
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_discarded = 0;
  std::uint64_t messages_aggregated = 0;
};

// The payload object of "rate-limiter-stats", keys in declared order.
boost::json::object write_rate_limiter_stats(const RateLimiterStats& stats);

// "outgoing-osc" with the message text ("/a [Int(1)]") as a JSON string.
void emit_outgoing_osc(EventEmitter& events, const osc::Message& message);

// One message with its encoded packet, for RateLimiter::enqueue_all.
struct QueuedMessage {
  osc::Message message;
  std::vector<std::uint8_t> packet;
};

// The handle of one limiter. Holders share it by reference count; when the last one lets
// go, the limiter stops and drops whatever is pending unsent.
class RateLimiter {
 public:
  // Starts the limiter on the given strand; its first tick comes at once.
  static std::shared_ptr<RateLimiter> start(Strand strand, RateLimiterConfig config,
                                            std::shared_ptr<EventEmitter> events, PacketSender sender);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Queue a message with its encoded packet. Fails with "Failed to queue message: channel
  // closed" once the limiter has stopped; success means the message was taken.
  Status enqueue(osc::Message message, std::vector<std::uint8_t> packet);
  // enqueue() for each message in order, in one hold of the limiter, all taken or (stopped)
  // none; under "none" their packets go out together. before(i) runs before message i is
  // taken and, under "none", before any of the packets leaves, so what it emits comes before
  // that message's datagram and its "outgoing-osc". Messages and packets may be moved from.
  Status enqueue_all(std::span<QueuedMessage> messages, const std::function<void(std::size_t)>& before);
  // What enqueue() would give now, without queueing anything or taking the limiter's lock.
  Status accepts() const;
  // Fails with "Failed to update config: channel closed" once the limiter has stopped.
  Status update_config(RateLimiterConfig config);
  // Stops without waiting for a send under way (a send can block, on a slow name lookup for
  // one): once this returns, nothing pending is sent and no message, tick or configuration is
  // handled any more; a send already under way completes, and if it ends after the stop it
  // is neither counted nor reported.
  void stop();

  struct Core;

 private:
  explicit RateLimiter(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace pellix
