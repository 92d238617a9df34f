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
// that falls behind (or a storm of events) cannot grow the program or the page's process
// without end: past the bound an event is dropped and counted, and the count is told to the
// page once the backlog has drained. Call answers are never dropped (there are only as many as
// the page made calls), and neither is a snapshot (each replaces the one before it, so there
// is one of each name). A script takes at most a bounded part of the backlog, so that the
// page's engine never holds one script of everything that piled up.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  // A snapshot of some state (named by its event): a later one of the same name replaces it
  // while neither has reached the page. Empty for every other item.
  std::string snapshot;

  bool is_answer() const { return page != every_page; }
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
  static constexpr std::size_t default_byte_limit = std::size_t{8} << 20;

  explicit PageOutbox(std::size_t byte_limit = default_byte_limit) : byte_limit_(byte_limit) {}

  EventListeners& listeners() { return listeners_; }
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
  bool push(OutboxItem item, bool event);

  EventListeners listeners_;
  const std::size_t byte_limit_;
  std::mutex mutex_;
  std::vector<OutboxItem> items_;
  std::size_t bytes_ = 0;  // the text bytes of items_
  std::uint64_t dropped_ = 0;
  bool pacing_ = false;
};

// What one page still has to receive. Used on the main loop only.
class PageDelivery {
 public:
  static constexpr std::size_t default_pending_limit = std::size_t{4} << 20;
  static constexpr std::size_t default_script_limit = std::size_t{512} << 10;

  explicit PageDelivery(std::size_t pending_limit = default_pending_limit,
                        std::size_t script_limit = default_script_limit)
      : pending_limit_(pending_limit), script_limit_(script_limit) {}

  // An event. `snapshot` as OutboxItem's: a pending item of the same snapshot is dropped. An
  // event that is no snapshot and would take the pending text past its bound is dropped and
  // counted.
  void append(std::string_view item_text, std::string_view snapshot = {});
  // A call answer: never dropped.
  void append_answer(std::string_view item_text);
  // Events dropped before they reached this page's delivery; told with its own.
  void count_dropped(std::uint64_t count) { dropped_ += count; }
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
    ends_.clear();
    snapshots_.clear();
    dropped_ = 0;
  }
  bool has_pending() const { return !pending_.empty(); }
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  struct PendingSnapshot {
    std::string name;
    std::size_t at;    // where its text starts in pending_
    std::size_t size;  // the length of its text
  };
  void add(std::string_view item_text);
  void drop_snapshot(std::string_view name);
  // Removes the first `count` items (and the comma after them) from pending_.
  void remove_front(std::size_t count);

  const std::size_t pending_limit_;
  const std::size_t script_limit_;
  std::string pending_;                     // comma-separated item texts
  std::vector<std::size_t> ends_;           // where each item of pending_ ends
  std::string script_;                      // the last script, its room kept
  std::vector<PendingSnapshot> snapshots_;  // a handful at most: one per snapshot event
  std::uint64_t dropped_ = 0;               // not yet told to the page
  bool in_flight_ = false;
};

}  // namespace pellix
