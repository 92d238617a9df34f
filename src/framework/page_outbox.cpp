/*
 * Carries events and call answers to a page in two stages. PageOutbox encodes and queues items
 * under its lock, and a drain hands them over in order; PageDelivery queues them again and joins
 * them into one script at a time. Both stages use ItemQueue, where a newer snapshot empties the
 * older one with the same number and where droppable items are refused once the bytes reach the
 * limit. PageDelivery takes no lock, so its callers must not overlap.
 */
#include "framework/page_outbox.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "platform/json/json_writer.hpp"

namespace pellix {

namespace {

// The framing of an event takes 7 characters besides name and payload, as in [0,"tick",5]. The
// reserve is only a hint: escapes in the name or text may still make the string grow.
std::string event_start(std::string_view name, std::size_t payload_size) {
  std::string out;
  out.reserve(name.size() + payload_size + 16);
  out += "[0,";
  json_write_string(out, name);
  out += ',';
  return out;
}

}  // namespace

std::string encode_event(std::string_view name, const boost::json::value& payload) {
  std::string out = event_start(name, payload.is_string() ? payload.get_string().size() + 2 : 64);
  json_write_to(out, payload);
  out += ']';
  return out;
}

std::string encode_text_event(std::string_view name, std::string_view text) {
  std::string out = event_start(name, text.size() + 2);
  json_write_string(out, text);
  out += ']';
  return out;
}

// The leading number tells the kinds apart: call 7 gives [1,7,value] on success and [2,7,"text"]
// on an error, where an event starts with 0.
std::string encode_answer(std::uint64_t call_id, const Answer& answer) {
  std::string out = answer ? "[1," : "[2,";
  out += std::to_string(call_id);
  out += ',';
  if (answer) {
    json_write_to(out, *answer);
  } else {
    json_write_string(out, answer.error());
  }
  out += ']';
  return out;
}

std::string dropped_note_text(std::uint64_t dropped) {
  return fmt::format("Events dropped on their way to the page, which fell behind: {}", dropped);
}

std::string encode_dropped_note(std::uint64_t dropped) {
  return encode_text_event(dropped_note_event, dropped_note_text(dropped));
}

void EventListeners::add(std::uint64_t page, std::string_view event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  for (const Registration& r : registrations_) {
    // A repeated registration is ignored, so one remove always undoes it.
    if (r.page == page && r.handler == handler && r.event == event) return;
  }
  registrations_.push_back(Registration{page, std::string(event), handler});
}

void EventListeners::remove(std::uint64_t page, std::string_view event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  std::erase_if(registrations_,
                [&](const Registration& r) { return r.page == page && r.handler == handler && r.event == event; });
}

void EventListeners::forget_page(std::uint64_t page) {
  std::lock_guard lock(mutex_);
  std::erase_if(registrations_, [&](const Registration& r) { return r.page == page; });
}

bool EventListeners::any(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return std::any_of(registrations_.begin(), registrations_.end(),
                     [&](const Registration& r) { return r.event == event; });
}

// Only a droppable item without a snapshot number can be refused, and then the new item is lost,
// not an older one. Answers, snapshots and other events go in even above the limit, so bytes_ can
// exceed it.
bool ItemQueue::push(OutboxItem&& item) {
  const std::size_t cost = item.text.size() + item_cost;
  const std::uint32_t snapshot = item.snapshot;
  if (snapshot != 0) {
    if (latest_.size() <= snapshot) latest_.resize(snapshot + 1, 0);
    // latest_ holds a position counted over the queue's whole life, plus one, so that 0 means
    // none. With first_ at 10 and four items queued, the last is stored as 14 and found again at
    // index 14 - 1 - 10 = 3. A position below first_ has already been taken out.
    if (const std::uint64_t at = std::exchange(latest_[snapshot], 0); at != 0 && at - 1 >= first_) {
      OutboxItem& earlier = items_[at - 1 - first_];
      // Only the text's bytes are given back here; the emptied item stays in its place, so that
      // other positions hold, and keeps its item_cost until it is removed.
      bytes_ -= earlier.text.size();
      std::string().swap(earlier.text);
      earlier.replaced = true;
      --live_;
    }
  } else if (item.droppable && bytes_ + cost > byte_limit_) {
    ++dropped_;
    return false;
  }
  items_.push_back(std::move(item));
  ++live_;
  bytes_ += cost;
  if (snapshot != 0) latest_[snapshot] = first_ + items_.size();
  pop_replaced_front();
  // Emptied items behind a live front would otherwise pile up. With 64 of them the sweep runs at
  // 63 live items but not at 64.
  if (const std::size_t replaced = items_.size() - live_; replaced >= 64 && replaced > live_) sweep();
  return true;
}

// The queue must not be empty. Removing replaced items afterwards keeps a live one at the front,
// so empty() also means that nothing is left to send.
OutboxItem ItemQueue::take_front() {
  OutboxItem item = std::move(items_.front());
  items_.pop_front();
  ++first_;
  --live_;
  bytes_ -= item.text.size() + item_cost;
  pop_replaced_front();
  return item;
}

std::deque<OutboxItem> ItemQueue::take_all() {
  std::deque<OutboxItem> items;
  items.swap(items_);
  first_ += items.size();
  std::fill(latest_.begin(), latest_.end(), 0);
  live_ = 0;
  bytes_ = 0;
  return items;
}

void ItemQueue::clear() { (void)take_all(); }

void ItemQueue::pop_replaced_front() {
  while (!items_.empty() && items_.front().replaced) {
    items_.pop_front();
    ++first_;
    bytes_ -= item_cost;
  }
}

// Each sweep follows at least as many replacements as it moves items, so a replacement
// costs a constant on average.
void ItemQueue::sweep() {
  bytes_ -= (items_.size() - live_) * item_cost;
  items_.erase(std::remove_if(items_.begin(), items_.end(), [](const OutboxItem& item) { return item.replaced; }),
               items_.end());
  // Removing items from the middle shifts the rest, so every stored position is worked out anew
  // from the unchanged first_.
  std::fill(latest_.begin(), latest_.end(), 0);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].snapshot != 0) latest_[items_[i].snapshot] = first_ + i + 1;
  }
}

bool PageOutbox::droppable(std::string_view event) const {
  return std::find(streams_.begin(), streams_.end(), event) != streams_.end();
}

// The listener test comes before the encoding, so an event nobody hears costs no JSON. False can
// also mean that the event was dropped or that pacing is already on.
bool PageOutbox::offer_event(std::string_view name, const boost::json::value& payload) {
  if (!listeners_.any(name)) return false;
  return push_event(name, payload);
}

bool PageOutbox::offer_text_event(std::string_view name, std::string_view text) {
  if (!listeners_.any(name)) return false;
  return push(OutboxItem{.text = encode_text_event(name, text), .droppable = droppable(name)}, {}, true);
}

bool PageOutbox::offer_snapshot(std::string_view name, const boost::json::value& payload) {
  if (!listeners_.any(name)) return false;
  return push(OutboxItem{.text = encode_event(name, payload)}, name, true);
}

bool PageOutbox::offer_text_snapshot(std::string_view name, std::string_view snapshot, std::string_view text) {
  if (!listeners_.any(name)) return false;
  return push(OutboxItem{.text = encode_text_event(name, text)}, snapshot, true);
}

bool PageOutbox::push_event(std::string_view name, const boost::json::value& payload) {
  return push(OutboxItem{.text = encode_event(name, payload), .droppable = droppable(name)}, {}, true);
}

void PageOutbox::push_answer(std::uint64_t page, std::uint64_t generation, std::uint64_t call_id,
                             const Answer& answer) {
  push(OutboxItem{.page = page, .generation = generation, .text = encode_answer(call_id, answer)}, {}, false);
}

// Returns true only when an event was queued while pacing was off, which tells the caller to start
// the paced drains. Answers never do so, and a refused item leaves pacing_ alone.
bool PageOutbox::push(OutboxItem item, std::string_view snapshot, bool event) {
  std::lock_guard lock(mutex_);
  if (!snapshot.empty()) {
    auto named = std::find(snapshot_names_.begin(), snapshot_names_.end(), snapshot);
    if (named == snapshot_names_.end()) named = snapshot_names_.emplace(snapshot_names_.end(), snapshot);
    // Numbers start at 1 because 0 marks an item that is no snapshot. Names are never removed, so
    // a number keeps its meaning in PageDelivery's queue too.
    item.snapshot = static_cast<std::uint32_t>(named - snapshot_names_.begin()) + 1;
  }
  if (!items_.push(std::move(item))) return false;
  if (!event || pacing_) return false;
  pacing_ = true;
  return true;
}

namespace {

// The queue is taken whole under the lock; the items a snapshot replaced are left out here,
// outside it.
std::vector<OutboxItem> without_replaced(std::deque<OutboxItem> taken) {
  std::vector<OutboxItem> items;
  items.reserve(taken.size());
  for (OutboxItem& item : taken) {
    if (!item.replaced) items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::vector<OutboxItem> PageOutbox::drain() {
  std::deque<OutboxItem> taken;
  {
    std::lock_guard lock(mutex_);
    taken = items_.take_all();
  }
  return without_replaced(std::move(taken));
}

std::vector<OutboxItem> PageOutbox::drain_paced() {
  std::deque<OutboxItem> taken;
  {
    std::lock_guard lock(mutex_);
    // Pacing ends only with a drain that finds nothing. Test and reset share the lock with push,
    // so an event arriving just after it sees pacing_ off and its push returns true.
    if (items_.empty()) pacing_ = false;
    taken = items_.take_all();
  }
  return without_replaced(std::move(taken));
}

std::uint64_t PageOutbox::take_dropped() {
  std::lock_guard lock(mutex_);
  return items_.take_dropped();
}

std::optional<std::string> DropReport::take_line(std::chrono::nanoseconds now, std::chrono::nanoseconds& wait) {
  wait = std::chrono::nanoseconds::zero();
  if (unsaid_ == 0) return std::nullopt;
  // Too soon after the last line the count is kept and goes into a later one. With an interval of
  // 10 s, a line at 3 s and a call at 5 s, wait becomes 8 s.
  if (last_line_ && now - *last_line_ < interval) {
    wait = *last_line_ + interval - now;
    return std::nullopt;
  }
  last_line_ = now;
  return dropped_note_text(std::exchange(unsaid_, 0));
}

void PageDelivery::append(OutboxItem item) {
  if (!pending_.push(std::move(item))) ++dropped_;
}

namespace {

// Inside the string literal a backslash and the quote are escaped, and so are the two line
// separators, which JSON allows raw in its strings but older script engines do not. None of
// them grows to more than twice its length.
char* write_literal_text(std::string_view text, char* out) {
  const char* in = text.data();
  const char* const end = in + text.size();
  while (in != end) {
    const char c = *in++;
    if (c == '\\' || c == '\'') {
      *out++ = '\\';
      *out++ = c;
    } else if (c == '\xE2' && end - in >= 2 && in[0] == '\x80' && (in[1] == '\xA8' || in[1] == '\xA9')) {
      // Three bytes become six characters, the full doubling that append_literal makes room for.
      out = std::copy_n(in[1] == '\xA8' ? "\\u2028" : "\\u2029", 6, out);
      in += 2;
    } else {
      *out++ = c;
    }
  }
  return out;
}

}  // namespace

namespace {

// Appends `text` to the script in the string literal's form, after a comma unless it is the
// first item.
void append_literal(std::string& script, std::string_view text, bool first) {
  // Room for the comma and the worst case is made first, then cut to what was written. The pointer
  // is taken after the resize, which may move the buffer.
  const std::size_t at = script.size();
  script.resize(at + 1 + 2 * text.size());
  char* out = script.data() + at;
  if (!first) *out++ = ',';
  out = write_literal_text(text, out);
  script.resize(static_cast<std::size_t>(out - script.data()));
}

}  // namespace

// The view points into script_, so it holds only until the next script is built. While in_flight_
// is set no new one is built, and items keep gathering in pending_.
std::optional<std::string_view> PageDelivery::take_script() {
  if (in_flight_ || (pending_.empty() && dropped_ == 0)) return std::nullopt;
  constexpr std::string_view head = "window.__PELLIX_IPC__.deliver('[";
  constexpr std::string_view tail = "]');";
  // The script is written into room made once; the room is kept for the next batch.
  script_.assign(head);
  // Whole items from the oldest, as many as fit the bound, and at least one.
  std::size_t taken = 0;
  bool first = true;
  while (!pending_.empty()) {
    const std::string& text = pending_.front().text;
    // Sizes are counted before escaping. With a limit of 100, texts of 60 and 39 fit together, as
    // 60 + 1 + 39 = 100, and a text of 500 goes alone.
    if (!first && taken + 1 + text.size() > script_limit_) break;
    taken += (first ? 0 : 1) + text.size();
    append_literal(script_, text, first);
    first = false;
    (void)pending_.take_front();
  }
  // The note waits until the backlog is down to half the limit, so a page still far behind gets
  // one total later. An empty queue passes the test, so a script built for the note alone does
  // carry it.
  if (dropped_ > 0 && pending_.bytes() <= pending_.byte_limit() / 2) {
    append_literal(script_, encode_dropped_note(std::exchange(dropped_, 0)), first);
  }
  script_ += tail;
  in_flight_ = true;
  return std::string_view(script_);
}

}  // namespace pellix
