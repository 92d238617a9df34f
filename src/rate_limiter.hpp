#pragma once
// The rate limiter between the cloud session and the OSC output: it sends each queued packet
// at once (none), keeps the latest per address until the next tick (discard), or merges all
// messages of a tick period per address (aggregate), and reports its counters as
// "rate-limiter-stats" on every tick and every configuration change.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include "osc_handler.hpp"
#include "platform/events.hpp"
#include "platform/osc_codec.hpp"
#include "platform/result.hpp"

namespace pellix {

enum class RateLimitStrategy { None, Discard, Aggregate };
enum class MessageType { Default, Postcard };

// "none", "discard", "aggregate"; parsing is exact (no trimming, no case folding).
std::string_view strategy_text(RateLimitStrategy strategy);
std::optional<RateLimitStrategy> parse_strategy(std::string_view text);
// "None", "Discard", "Aggregate".
std::string_view strategy_display_name(RateLimitStrategy strategy);
// "default", "postcard"; parsing is exact.
std::string_view message_type_text(MessageType type);
std::optional<MessageType> parse_message_type(std::string_view text);

struct RateLimiterConfig {
  RateLimitStrategy strategy = RateLimitStrategy::None;
  // Tick period; 0 ticks every millisecond but is reported as 0.
  std::uint64_t rate_ms = 16;
  // The most that waits for a tick: addresses under discard, messages under aggregate.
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

// One message merged from the messages of one address, in arrival order (at least one).
osc::Message aggregate_messages(std::string_view address, std::span<const osc::Message> messages, MessageType type);

// "outgoing-osc" with the message text ("/a [Int(1)]") as a JSON string.
void emit_outgoing_osc(EventEmitter& events, const osc::Message& message);

// The handle of one limiter. Holders share it by reference count; when the last one lets
// go, the limiter stops and drops whatever is pending unsent.
class RateLimiter {
 public:
  // Starts the limiter on its own strand of executor; its first tick comes at once.
  static std::shared_ptr<RateLimiter> start(boost::asio::any_io_executor executor, RateLimiterConfig config,
                                            std::shared_ptr<EventEmitter> events, PacketSender sender);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Queue a message with its encoded packet. Fails with "Failed to queue message: channel
  // closed" once the limiter has stopped.
  Status enqueue(osc::Message message, std::vector<std::uint8_t> packet);
  // Fails with "Failed to update config: channel closed" once the limiter has stopped.
  Status update_config(RateLimiterConfig config);
  // Stops at once: when this returns no send or event of this limiter happens any more.
  void stop();

  struct Core;

 private:
  explicit RateLimiter(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace pellix
