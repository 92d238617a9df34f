/*
 * Reduces the messages gathered for one address to a single message and keeps no state between
 * calls. aggregate_messages is the entry: a lone message passes through, and otherwise the type
 * selects a mean per argument position or a sum per name. Both merges only read their input and
 * build a new message under the given address.
 */
#include "routing/rate_merge.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pellix {

std::string_view message_type_text(MessageType type) { return type == MessageType::Postcard ? "postcard" : "default"; }

std::optional<MessageType> parse_message_type(std::string_view text) {
  if (text == "default") return MessageType::Default;
  if (text == "postcard") return MessageType::Postcard;
  return std::nullopt;
}

namespace {

bool is_numeric(const osc::Arg& arg) {
  switch (arg.kind()) {
    case osc::Kind::Int:
    case osc::Kind::Float:
    case osc::Kind::Long:
    case osc::Kind::Double: return true;
    default: return false;
  }
}

// Precision can be lost: an Int of 16777217 becomes 16777216. The 0 for other kinds is not reached
// from merge_default, which checks is_numeric first.
float numeric_as_float(const osc::Arg& arg) {
  switch (arg.kind()) {
    case osc::Kind::Int: return static_cast<float>(std::get<std::int32_t>(arg.value));
    case osc::Kind::Float: return std::get<float>(arg.value);
    case osc::Kind::Long: return static_cast<float>(std::get<std::int64_t>(arg.value));
    case osc::Kind::Double: return static_cast<float>(std::get<double>(arg.value));
    default: return 0.0f;
  }
}

// Positional merge: the mean of a position whose candidates are all numeric, else the last
// candidate.
osc::Message merge_default(std::string_view address, std::span<const osc::Message> messages) {
  // The longest message sets the width, and shorter ones simply have no say in later positions:
  // [1, 10] and [3] merge to [2.0, 10.0].
  std::size_t width = 0;
  for (const auto& m : messages) width = std::max(width, m.args.size());
  osc::Message merged{std::string(address), {}};
  merged.args.reserve(width);
  for (std::size_t k = 0; k < width; ++k) {
    bool all_numeric = true;
    // Never null after the scan: k is below the width, so at least one message has this position,
    // which also keeps count above zero.
    const osc::Arg* last = nullptr;
    std::size_t count = 0;
    for (const auto& m : messages) {
      if (m.args.size() <= k) continue;
      last = &m.args[k];
      all_numeric = all_numeric && is_numeric(*last);
      ++count;
    }
    if (!all_numeric) {
      merged.args.push_back(*last);
      continue;
    }
    // Negative zero is the neutral start for float addition; starting from +0 would turn a mean of
    // all -0 values into +0.
    float sum = -0.0f;
    for (const auto& m : messages) {
      if (m.args.size() > k) sum += numeric_as_float(m.args[k]);
    }
    merged.args.push_back(osc::Arg{sum / static_cast<float>(count)});
  }
  return merged;
}

// A Blob counts its bytes and an Array its direct Int elements. Other kinds give 0, so their name
// is still listed.
std::int32_t postcard_count(const osc::Arg& arg) {
  switch (arg.kind()) {
    case osc::Kind::Int: return std::get<std::int32_t>(arg.value);
    case osc::Kind::Blob: return static_cast<std::int32_t>(std::get<osc::Blob>(arg.value).size());
    case osc::Kind::Array: {
      const auto& content = std::get<osc::ArgArray>(arg.value).content;
      return static_cast<std::int32_t>(
          std::count_if(content.begin(), content.end(), [](const osc::Arg& a) { return a.kind() == osc::Kind::Int; }));
    }
    default: return 0;
  }
}

// Per-name sums: each message [String name, count, ...] adds its count to its name. Names
// come out in the order they first arrived.
osc::Message merge_postcard(std::string_view address, std::span<const osc::Message> messages) {
  std::vector<std::pair<std::string, std::uint32_t>> sums;
  // The keys view strings inside the messages, which stay put, not those in sums, which move as
  // that vector grows.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& m : messages) {
    if (m.args.size() < 2 || m.args[0].kind() != osc::Kind::String) continue;
    const std::string& name = std::get<std::string>(m.args[0].value);
    auto [it, inserted] = index.try_emplace(name, sums.size());
    if (inserted) sums.emplace_back(name, 0u);
    // Wraps on overflow, as 32-bit integer arithmetic of the peers does.
    sums[it->second].second += static_cast<std::uint32_t>(postcard_count(m.args[1]));
  }
  osc::Message merged{std::string(address), {}};
  merged.args.reserve(sums.size() * 2);
  for (auto& [name, sum] : sums) {
    merged.args.push_back(osc::Arg{std::move(name)});
    // Back to signed, so negative totals survive: counts 2 and -3 give -1.
    merged.args.push_back(osc::Arg{static_cast<std::int32_t>(sum)});
  }
  return merged;
}

}  // namespace

osc::Message aggregate_messages(std::string_view address, std::span<const osc::Message> messages, MessageType type) {
  // Unmerged, a single message keeps its argument kinds, where averaging would turn an Int into a
  // Float.
  if (messages.size() == 1) return messages.front();
  return type == MessageType::Postcard ? merge_postcard(address, messages) : merge_default(address, messages);
}

}  // namespace pellix
