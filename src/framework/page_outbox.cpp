#include "framework/page_outbox.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "platform/json/json_writer.hpp"

namespace pellix {

namespace {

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

std::string encode_dropped_note(std::uint64_t dropped) {
  return encode_text_event(dropped_note_event,
                           fmt::format("Events dropped on their way to the page, which fell behind: {}", dropped));
}

void EventListeners::add(std::uint64_t page, std::string_view event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  for (const Registration& r : registrations_) {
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

bool PageOutbox::offer_event(std::string_view name, const boost::json::value& payload) {
  if (!listeners_.any(name)) return false;
  return push_event(name, payload);
}

bool PageOutbox::offer_text_event(std::string_view name, std::string_view text) {
  if (!listeners_.any(name)) return false;
  return push(OutboxItem{every_page, 0, encode_text_event(name, text), {}}, true);
}

bool PageOutbox::offer_snapshot(std::string_view name, const boost::json::value& payload) {
  if (!listeners_.any(name)) return false;
  return push(OutboxItem{every_page, 0, encode_event(name, payload), std::string(name)}, true);
}

bool PageOutbox::offer_text_snapshot(std::string_view name, std::string_view snapshot, std::string_view text) {
  if (!listeners_.any(name)) return false;
  return push(OutboxItem{every_page, 0, encode_text_event(name, text), std::string(snapshot)}, true);
}

bool PageOutbox::push_event(std::string_view name, const boost::json::value& payload) {
  return push(OutboxItem{every_page, 0, encode_event(name, payload), {}}, true);
}

void PageOutbox::push_answer(std::uint64_t page, std::uint64_t generation, std::uint64_t call_id,
                             const Answer& answer) {
  push(OutboxItem{page, generation, encode_answer(call_id, answer), {}}, false);
}

bool PageOutbox::push(OutboxItem item, bool event) {
  std::lock_guard lock(mutex_);
  if (!item.snapshot.empty()) {
    std::erase_if(items_, [&](const OutboxItem& queued) {
      if (queued.snapshot != item.snapshot) return false;
      bytes_ -= queued.text.size();
      return true;
    });
  } else if (event && bytes_ + item.text.size() > byte_limit_) {
    ++dropped_;
    return false;
  }
  bytes_ += item.text.size();
  items_.push_back(std::move(item));
  if (!event || pacing_) return false;
  pacing_ = true;
  return true;
}

std::vector<OutboxItem> PageOutbox::drain() {
  std::vector<OutboxItem> items;
  std::lock_guard lock(mutex_);
  items.swap(items_);
  bytes_ = 0;
  return items;
}

std::vector<OutboxItem> PageOutbox::drain_paced() {
  std::vector<OutboxItem> items;
  std::lock_guard lock(mutex_);
  if (items_.empty()) pacing_ = false;
  items.swap(items_);
  bytes_ = 0;
  return items;
}

std::uint64_t PageOutbox::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

void PageDelivery::append(std::string_view item_text, std::string_view snapshot) {
  if (!snapshot.empty()) {
    drop_snapshot(snapshot);
    add(item_text);
    snapshots_.push_back(PendingSnapshot{std::string(snapshot), pending_.size() - item_text.size(), item_text.size()});
    return;
  }
  if (pending_.size() + 1 + item_text.size() > pending_limit_) {
    ++dropped_;
    return;
  }
  add(item_text);
}

void PageDelivery::append_answer(std::string_view item_text) { add(item_text); }

void PageDelivery::add(std::string_view item_text) {
  if (!pending_.empty()) pending_ += ',';
  pending_ += item_text;
  ends_.push_back(pending_.size());
}

void PageDelivery::drop_snapshot(std::string_view name) {
  auto it =
      std::find_if(snapshots_.begin(), snapshots_.end(), [&](const PendingSnapshot& s) { return s.name == name; });
  if (it == snapshots_.end()) return;
  const std::size_t end = it->at + it->size;
  // The item goes with the comma that joins it to its neighbour.
  std::size_t from = it->at;
  std::size_t count = it->size;
  if (from > 0) {
    --from;
    ++count;
  } else if (count < pending_.size()) {
    ++count;
  }
  pending_.erase(from, count);
  snapshots_.erase(it);
  for (PendingSnapshot& later : snapshots_) {
    if (later.at > from) later.at -= count;
  }
  auto item = std::lower_bound(ends_.begin(), ends_.end(), end);
  for (auto later = ends_.erase(item); later != ends_.end(); ++later) *later -= count;
}

void PageDelivery::remove_front(std::size_t count) {
  if (count == ends_.size()) {
    pending_.clear();
    ends_.clear();
    snapshots_.clear();
    return;
  }
  const std::size_t removed = ends_[count - 1] + 1;
  pending_.erase(0, removed);
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(count));
  for (std::size_t& end : ends_) end -= removed;
  std::erase_if(snapshots_, [&](const PendingSnapshot& s) { return s.at < removed; });
  for (PendingSnapshot& s : snapshots_) s.at -= removed;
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
      out = std::copy_n(in[1] == '\xA8' ? "\\u2028" : "\\u2029", 6, out);
      in += 2;
    } else {
      *out++ = c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> PageDelivery::take_script() {
  if (in_flight_ || (pending_.empty() && dropped_ == 0)) return std::nullopt;
  constexpr std::string_view head = "window.__PELLIX_IPC__.deliver('[";
  constexpr std::string_view tail = "]');";
  // Whole items from the oldest, as many as fit the bound, and at least one.
  const auto fitting = std::upper_bound(ends_.begin(), ends_.end(), script_limit_);
  auto count = static_cast<std::size_t>(fitting - ends_.begin());
  if (count == 0 && !ends_.empty()) count = 1;
  const std::size_t taken = count == 0 ? 0 : ends_[count - 1];
  const std::size_t left = count < ends_.size() ? pending_.size() - taken - 1 : 0;
  std::string note;
  if (dropped_ > 0 && left <= pending_limit_ / 2) {
    note = encode_dropped_note(dropped_);
    dropped_ = 0;
  }
  // The script is written into room made once; the room is kept for the next batch.
  script_.resize(head.size() + 2 * (taken + 1 + note.size()) + tail.size());
  char* out = script_.data();
  out = std::copy(head.begin(), head.end(), out);
  out = write_literal_text(std::string_view(pending_).substr(0, taken), out);
  if (!note.empty()) {
    if (taken > 0) *out++ = ',';
    out = write_literal_text(note, out);
  }
  out = std::copy(tail.begin(), tail.end(), out);
  script_.resize(static_cast<std::size_t>(out - script_.data()));
  if (count > 0) remove_front(count);
  in_flight_ = true;
  return std::string_view(script_);
}

}  // namespace pellix
