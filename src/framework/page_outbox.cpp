#include "framework/page_outbox.hpp"

#include <algorithm>

#include <boost/json/string.hpp>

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
    std::erase_if(items_, [&](const OutboxItem& queued) { return queued.snapshot == item.snapshot; });
  }
  items_.push_back(std::move(item));
  if (!event || pacing_) return false;
  pacing_ = true;
  return true;
}

std::vector<OutboxItem> PageOutbox::drain() {
  std::vector<OutboxItem> items;
  std::lock_guard lock(mutex_);
  items.swap(items_);
  return items;
}

std::vector<OutboxItem> PageOutbox::drain_paced() {
  std::vector<OutboxItem> items;
  std::lock_guard lock(mutex_);
  if (items_.empty()) pacing_ = false;
  items.swap(items_);
  return items;
}

void PageDelivery::append(std::string_view item_text, std::string_view snapshot) {
  if (!snapshot.empty()) drop_snapshot(snapshot);
  if (!pending_.empty()) pending_ += ',';
  if (!snapshot.empty()) {
    snapshots_.push_back(PendingSnapshot{std::string(snapshot), pending_.size(), item_text.size()});
  }
  pending_ += item_text;
}

void PageDelivery::drop_snapshot(std::string_view name) {
  auto it =
      std::find_if(snapshots_.begin(), snapshots_.end(), [&](const PendingSnapshot& s) { return s.name == name; });
  if (it == snapshots_.end()) return;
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
}

std::optional<std::string_view> PageDelivery::take_script() {
  if (in_flight_ || pending_.empty()) return std::nullopt;
  constexpr std::string_view head = "window.__PELLIX_IPC__.deliver('[";
  constexpr std::string_view tail = "]');";
  // Inside the string literal a backslash and the quote are escaped, and so are the two line
  // separators, which JSON allows raw in its strings but older script engines do not. None of
  // them grows to more than twice its length, so the script is written into room made once;
  // the room is kept for the next batch.
  script_.resize(head.size() + 2 * pending_.size() + tail.size());
  char* out = script_.data();
  out = std::copy(head.begin(), head.end(), out);
  const char* in = pending_.data();
  const char* const end = in + pending_.size();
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
  out = std::copy(tail.begin(), tail.end(), out);
  script_.resize(static_cast<std::size_t>(out - script_.data()));
  pending_.clear();
  snapshots_.clear();
  in_flight_ = true;
  return std::string_view(script_);
}

}  // namespace pellix
