#include "platform/async/broadcast.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "platform/async/parked_receive.hpp"

namespace pellix {

namespace detail {

// The channel's ring. A text is kept in its slot until every receiver that was subscribed
// when it was sent has taken it (or left), or until a newer text overwrites the slot. Text
// number n lives in slot n % capacity; the texts still kept are those numbered from
// oldest() to tail - 1.
struct BroadcastCore {
  struct Slot {
    BroadcastText text;
    std::size_t remaining = 0;  // receivers that have yet to take it
  };

  explicit BroadcastCore(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
  Slot& slot(std::uint64_t n) { return ring[n % ring.size()]; }

  std::mutex mutex;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // number of the next text
  std::size_t receivers = 0;
  std::size_t senders = 1;
  bool closed = false;
  std::vector<BroadcastNode*> waiting;  // receivers parked on an empty queue (their next == tail)
};

// One subscription. Its fields are guarded by the core's mutex.
struct BroadcastNode {
  BroadcastNode(std::shared_ptr<BroadcastCore> c, std::uint64_t n) : core(std::move(c)), next(n) {}

  void cancel(std::uint64_t wait_id);

  std::shared_ptr<BroadcastCore> core;
  std::uint64_t next;
  ParkedReceive<BroadcastItem> parked;
};

namespace {

using Waiting = Completion<BroadcastItem>;
using Handlers = boost::container::small_vector<Waiting, 8>;

void unpark(BroadcastCore& core, BroadcastNode* node) {
  auto it = std::find(core.waiting.begin(), core.waiting.end(), node);
  if (it != core.waiting.end()) core.waiting.erase(it);
}

std::optional<BroadcastItem> take_ready(BroadcastCore& core, BroadcastNode& node) {
  const std::uint64_t oldest = core.oldest();
  if (node.next < oldest) {
    const std::uint64_t missed = oldest - node.next;
    node.next = oldest;
    return BroadcastItem::of_lag(missed);
  }
  if (node.next < core.tail) {
    auto& slot = core.slot(node.next++);
    // The last receiver to take a text takes the channel's reference with it.
    if (--slot.remaining == 0) return BroadcastItem::of_text(std::move(slot.text));
    return BroadcastItem::of_text(slot.text);
  }
  if (core.closed) return BroadcastItem::of_close();
  return std::nullopt;
}

void close_core(BroadcastCore& core) {
  Handlers woken;
  {
    std::lock_guard lock(core.mutex);
    core.closed = true;
    for (BroadcastNode* node : core.waiting) woken.push_back(node->parked.take());
    core.waiting.clear();
  }
  for (auto& waiting : woken) std::move(waiting).complete({}, BroadcastItem::of_close());
}

}  // namespace

void BroadcastNode::cancel(std::uint64_t wait_id) {
  Waiting waiting = [&] {
    std::lock_guard lock(core->mutex);
    Waiting taken = parked.take_if(wait_id);
    if (taken) unpark(*core, this);
    return taken;
  }();
  std::move(waiting).complete(boost::asio::error::operation_aborted, BroadcastItem());
}

void broadcast_receive(const std::shared_ptr<BroadcastNode>& node, BroadcastHandler handler,
                       boost::asio::any_io_executor executor) {
  auto slot = handler.get_cancellation_slot();
  Waiting completion(std::move(handler), std::move(executor));
  if (!node) return std::move(completion).complete({}, BroadcastItem::of_close());
  BroadcastCore& core = *node->core;
  std::unique_lock lock(core.mutex);
  if (auto ready = take_ready(core, *node)) {
    lock.unlock();
    return std::move(completion).complete({}, std::move(*ready));
  }
  const std::uint64_t wait_id = node->parked.park(std::move(completion));
  core.waiting.push_back(node.get());
  lock.unlock();
  on_cancel(slot, std::weak_ptr<BroadcastNode>(node), wait_id);
}

}  // namespace detail

BroadcastSender::BroadcastSender(std::size_t capacity) : core_(std::make_shared<detail::BroadcastCore>(capacity)) {}

BroadcastSender::BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

BroadcastSender::BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}

BroadcastSender& BroadcastSender::operator=(BroadcastSender other) noexcept {
  std::swap(core_, other.core_);
  return *this;
}

BroadcastSender::~BroadcastSender() {
  if (!core_) return;
  bool last = false;
  {
    std::lock_guard lock(core_->mutex);
    last = --core_->senders == 0;
  }
  if (last) detail::close_core(*core_);
}

std::size_t BroadcastSender::send(BroadcastText text) const {
  if (!core_) return 0;
  detail::BroadcastCore& core = *core_;
  detail::Handlers woken;
  std::size_t receivers = 0;
  {
    std::lock_guard lock(core.mutex);
    if (core.closed || core.receivers == 0) return 0;
    receivers = core.receivers;
    const std::uint64_t number = core.tail++;
    // Parked receivers have taken everything before this text: they get it at once.
    for (detail::BroadcastNode* node : core.waiting) {
      node->next = number + 1;
      woken.push_back(node->parked.take());
    }
    core.waiting.clear();
    auto& slot = core.slot(number);
    slot.remaining = receivers - woken.size();
    slot.text = slot.remaining > 0 ? text : nullptr;
  }
  for (auto& waiting : woken) std::move(waiting).complete({}, BroadcastItem::of_text(text));
  return receivers;
}

BroadcastReceiver BroadcastSender::subscribe() const {
  std::lock_guard lock(core_->mutex);
  ++core_->receivers;
  return BroadcastReceiver(std::make_shared<detail::BroadcastNode>(core_, core_->tail));
}

std::size_t BroadcastSender::receiver_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->receivers;
}

void BroadcastSender::close() const { detail::close_core(*core_); }

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<detail::BroadcastNode> node) : node_(std::move(node)) {}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept : node_(std::move(other.node_)) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver other) noexcept {
  std::swap(node_, other.node_);
  return *this;
}

BroadcastReceiver::~BroadcastReceiver() {
  if (!node_) return;
  detail::BroadcastCore& core = *node_->core;
  // Texts this receiver has not taken are no longer held for it; they are released outside
  // the lock, as is a receive still parked here.
  std::vector<BroadcastText> released;
  detail::Completion<BroadcastItem> waiting = [&] {
    std::lock_guard lock(core.mutex);
    for (std::uint64_t n = std::max(node_->next, core.oldest()); n < core.tail; ++n) {
      auto& slot = core.slot(n);
      if (--slot.remaining == 0) released.push_back(std::move(slot.text));
    }
    --core.receivers;
    detail::unpark(core, node_.get());
    return node_->parked.take();
  }();
  std::move(waiting).complete(boost::asio::error::operation_aborted, BroadcastItem());
}

boost::asio::awaitable<BroadcastItem> BroadcastReceiver::recv() {
  if (auto ready = poll()) co_return std::move(*ready);
  co_return co_await async_recv(boost::asio::use_awaitable);
}

std::optional<BroadcastItem> BroadcastReceiver::poll() {
  if (!node_) return BroadcastItem::of_close();
  std::lock_guard lock(node_->core->mutex);
  return detail::take_ready(*node_->core, *node_);
}

}  // namespace pellix
