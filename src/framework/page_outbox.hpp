#pragma once
// The one ordered path from the program to its pages. Events (from any thread) and call
// answers (from the main loop or a task) are queued here in the order they happen; the main
// loop drains the queue and hands each page everything that was queued for it in one script
// evaluation, with at most one evaluation in flight per page. So an event emitted before an
// answer reaches the page before that answer. The first event of a burst starts a pacer: the
// emitting thread wakes the main loop once, and from then on the main loop's own timer drains
// once per period until a period passes with nothing queued. A burst costs one wake-up from
// the emitting thread and one script per page and period, however many events it holds. The
// batch travels as one JSON text inside a string literal, which the bridge reads with
// JSON.parse: the page's engine then lexes one string instead of compiling thousands of
// literals into a program batch after batch.
//
// What waits for a page is bounded in bytes, here and in each page's delivery, so that a page
// that stops (or a storm of events) cannot grow the program without end. The bounds hold many
// seconds of the busiest streams, so that a page that stalls for a while gets every event once
// it runs again; only past them is an event of a stream (the audience's actions, the
// messages, the packets) dropped, and counted, and the count is said on standard error and
// told to the page once the backlog has drained. Nothing else is ever dropped: call answers
// (there are only as many as the page made calls), the events that come now and then (a
// connection's state, a menu's click), and snapshots (each replaces the one before it in
// constant time, so there is one of each name). A script takes at most a bounded part of the
// backlog, so that the page's engine never holds one script of everything that piled up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/ipc_call.hpp"

namespace pellix {

// Every page that has the bridge.
inline constexpr std::uint64_t every_page = 0;

struct OutboxItem {
  std::uint64_t page = every_page;  // a page id, or every_page for an event
  std::uint64_t generation = 0;     // the page load an answer belongs to
  std::string text;                 // the item as JSON text (see encode_*)
  // A snapshot of some state, numbered by the outbox from its name: a later item of the same
  // snapshot replaces it while neither has reached the page. 0 for every other item.
  std::uint32_t snapshot = 0;
  // An event of a stream, which alone may be dropped past a bound.
  bool droppable = false;
  // Replaced by a later item of its snapshot: left in its place, empty, and skipped.
  bool replaced = false;

  bool is_answer() const { return page != every_page; }
};

// Items in the order they came, bounded in bytes (their texts and what each item costs
// beside its text). A snapshot's item replaces the one of the same snapshot still queued in
// constant time, however long the queue: the earlier one is emptied where it stands, and the
// emptied ones are swept out once they outnumber the rest. Past the bound a droppable item is
// dropped and counted; every other item is always taken.
class ItemQueue {
 public:
  // What an item costs beside its text.
  static constexpr std::size_t item_cost = sizeof(OutboxItem) + 16;

  explicit ItemQueue(std::size_t byte_limit) : byte_limit_(byte_limit) {}

  // False when the item was dropped.
  bool push(OutboxItem&& item);
  bool empty() const { return live_ == 0; }
  std::size_t size() const { return live_; }
  std::size_t bytes() const { return bytes_; }
  std::size_t byte_limit() const { return byte_limit_; }
  // The oldest item still queued; only when not empty.
  const OutboxItem& front() const { return items_.front(); }
  OutboxItem take_front();
  // Everything queued, in order, in constant time: the replaced items are among them, to be
  // skipped. The queue is left empty.
  std::deque<OutboxItem> take_all();
  void clear();
  // The items dropped since the last call.
  std::uint64_t take_dropped() { return std::exchange(dropped_, 0); }

 private:
  void pop_replaced_front();
  void sweep();

  const std::size_t byte_limit_;
  std::deque<OutboxItem> items_;  // never starts with a replaced item
  std::uint64_t first_ = 0;       // the sequence number of items_.front()
  // By snapshot number: 1 + the sequence number of its item still queued, or 0.
  std::vector<std::uint64_t> latest_;
  std::size_t live_ = 0;  // the items not replaced; the rest of items_ are
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

// The JSON texts of the items the bridge's deliver() takes: [0, name, payload] for an event,
// [1, id, value] for a success and [2, id, error] for an error answer.
std::string encode_event(std::string_view name, const boost::json::value& payload);
// encode_event with the JSON string `text` as the payload.
std::string encode_text_event(std::string_view name, std::string_view text);
std::string encode_answer(std::uint64_t call_id, const Answer& answer);

// The page shows the count of dropped events as a console line of this event, which it
// already shows as text whatever it holds.
inline constexpr std::string_view dropped_note_event = "incoming-message";
// The line that says how many events a page missed.
std::string dropped_note_text(std::uint64_t dropped);
// The item that tells the page how many events it missed.
std::string encode_dropped_note(std::uint64_t dropped);

// Which events the pages listen to, from the bridge's listen and unlisten calls, so that an
// event no page listens to is dropped before it is written out. Any thread.
class EventListeners {
 public:
  void add(std::uint64_t page, std::string_view event, std::uint64_t handler);
  void remove(std::uint64_t page, std::string_view event, std::uint64_t handler);
  // A new document in the page, or its window gone: the old document's listeners went with it.
  void forget_page(std::uint64_t page);
  bool any(std::string_view event) const;

 private:
  struct Registration {
    std::uint64_t page;
    std::string event;
    std::uint64_t handler;
  };
  mutable std::mutex mutex_;
  std::vector<Registration> registrations_;  // a handful: one per listening handler
};

class PageOutbox {
 public:
  // The outbox holds only what the main loop has not taken yet: it fills only while the main
  // loop itself is held up.
  static constexpr std::size_t default_byte_limit = std::size_t{64} << 20;

  explicit PageOutbox(std::size_t byte_limit = default_byte_limit) : items_(byte_limit) {}

  EventListeners& listeners() { return listeners_; }
  // The events of the program's streams, which alone may be dropped past a bound. Set before
  // the first event.
  void set_streams(std::vector<std::string> events) { streams_ = std::move(events); }

  // Queues the event only when some page listens to it; true as push_event's.
  bool offer_event(std::string_view name, const boost::json::value& payload);
  // offer_event with the JSON string `text` as the payload.
  bool offer_text_event(std::string_view name, std::string_view text);
  // offer_event for a snapshot of some state: only the latest one not yet delivered counts, so
  // it replaces an earlier one of the same name still queued.
  bool offer_snapshot(std::string_view name, const boost::json::value& payload);
  // offer_text_event for a snapshot under its own name, for an event that carries other
  // texts beside the snapshots, which are never replaced.
  bool offer_text_snapshot(std::string_view name, std::string_view snapshot, std::string_view text);

  // True when no pacer is running, so the caller must start one on the main loop; the
  // payload is written out on the caller's thread, outside the lock.
  bool push_event(std::string_view name, const boost::json::value& payload);
  // An answer leaves the pacer as it is: its caller asks the main loop for a drain at once.
  void push_answer(std::uint64_t page, std::uint64_t generation, std::uint64_t call_id, const Answer& answer);

  // Everything queued so far, in order.
  std::vector<OutboxItem> drain();
  // The pacer's drain: everything queued so far, in order. When nothing is queued the pacer
  // ends, in the same step, and the next event starts a new one.
  std::vector<OutboxItem> drain_paced();
  // The events dropped for the bound since the last call.
  std::uint64_t take_dropped();

 private:
  bool droppable(std::string_view event) const;
  // `snapshot` names the item's snapshot, or is empty.
  bool push(OutboxItem item, std::string_view snapshot, bool event);

  EventListeners listeners_;
  std::vector<std::string> streams_;
  std::mutex mutex_;
  ItemQueue items_;
  std::vector<std::string> snapshot_names_;  // numbered from 1; a handful
  bool pacing_ = false;
};

// What one page still has to receive. Used on the main loop only.
class PageDelivery {
 public:
  // Tens of seconds of the busiest streams a page can be sent, for a page that stalls.
  static constexpr std::size_t default_pending_limit = std::size_t{160} << 20;
  static constexpr std::size_t default_script_limit = std::size_t{512} << 10;

  explicit PageDelivery(std::size_t pending_limit = default_pending_limit,
                        std::size_t script_limit = default_script_limit)
      : pending_(pending_limit), script_limit_(script_limit) {}

  // An event or an answer, as the outbox gave it. A snapshot's item replaces the one of its
  // snapshot still pending; a droppable event that would take the pending bytes past their
  // bound is dropped and counted.
  void append(OutboxItem item);
  // Events dropped before they reached this page's delivery; told with its own.
  void count_dropped(std::uint64_t count) { dropped_ += count; }
  // The events this delivery dropped since the last call.
  std::uint64_t take_dropped_here() { return pending_.take_dropped(); }
  // The script for the items appended since the last one, as many whole items from the oldest
  // as fit the script bound (at least one), unless an evaluation is still in flight or nothing
  // is waiting; the evaluation is then in flight until finished(). Once the backlog is down to
  // half its bound, the script ends with the count of the events dropped meanwhile. The text
  // stays valid until the next call.
  std::optional<std::string_view> take_script();
  void finished() { in_flight_ = false; }
  // A new page load: what was queued for the old document is dropped.
  void reset() {
    pending_.clear();
    dropped_ = 0;
  }
  bool has_pending() const { return !pending_.empty(); }
  std::size_t pending_bytes() const { return pending_.bytes(); }

 private:
  ItemQueue pending_;
  const std::size_t script_limit_;
  std::string script_;        // the last script, its room kept
  std::uint64_t dropped_ = 0;  // not yet told to the page
  bool in_flight_ = false;
};

// The count of events dropped for the pages, said on standard error as they are dropped, at
// most once an interval: a page that never catches up (and so never shows its own count)
// still has them said. Used on the main loop only; times are a steady clock's.
class DropReport {
 public:
  static constexpr std::chrono::nanoseconds interval = std::chrono::seconds(5);

  void add(std::uint64_t dropped) { unsaid_ += dropped; }
  // The line to say now, if any; when one is due later, `wait` is set to the time left.
  std::optional<std::string> take_line(std::chrono::nanoseconds now, std::chrono::nanoseconds& wait);

 private:
  std::uint64_t unsaid_ = 0;
  std::optional<std::chrono::nanoseconds> last_line_;
};

}  // namespace pellix
