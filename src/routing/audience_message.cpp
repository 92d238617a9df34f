/*
 * Reads an audience message from JSON text into a typed value, and writes layout state back as
 * JSON. Parser events first build a tree that keeps duplicate keys and number spellings; the
 * message form, its action and its content are then read from that tree. The action decides how
 * the content is read, so it is settled before the content is touched. Each reader returns either
 * its value or an error text, and the first error ends the reading.
 */
#include "routing/audience_message.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"

namespace pellix {

namespace json = boost::json;

namespace {

// The message as read, before it is given a type: unlike a json::value it keeps every member
// of an object in order, duplicates included, and the source text of every number.
struct Node {
  // The type says which of the fields below holds the value; the others keep their defaults. The
  // parser reports an integer as Int64 when it fits and as Uint64 only above that range, which the
  // integer readers rely on.
  enum class Type : std::uint8_t { Null, Bool, Int64, Uint64, Double, String, Array, Object };
  Type type = Type::Null;
  bool flag = false;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
  std::string text;                // a string's value, or a number's source text
  std::vector<std::string> keys;   // an object's keys, parallel to items
  std::vector<Node> items;         // an array's elements or an object's values
};

// Receives the parser's events and grows the tree under root. Text may arrive in pieces, which
// gather in part_ until the closing event takes them and clears it. The handlers return true
// throughout, so only the parser itself raises errors.
class TreeBuilder {
 public:
  // The parser requires these four limits of its handler; the largest size_t means no limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Node root;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) { return open(Node::Type::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(Node::Type::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The key goes in before its value arrives, and the value is then appended to items of the same
  // object, which keeps the two vectors parallel.
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    stack_.back()->keys.push_back(std::move(part_));
    part_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    Node& node = add(Node::Type::String);
    node.text = std::move(part_);
    part_.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, json::string_view s, json::error_code&) {
    number(Node::Type::Int64, s).i64 = v;
    return true;
  }
  bool on_uint64(std::uint64_t v, json::string_view s, json::error_code&) {
    number(Node::Type::Uint64, s).u64 = v;
    return true;
  }
  bool on_double(double v, json::string_view s, json::error_code&) {
    Node& node = number(Node::Type::Double, s);
    // Read the digits again for a correctly rounded value.
    double exact = v;
    // The text is already complete here because number() has joined its pieces. When the digits
    // lie outside the range of a double, from_chars reports an error and leaves exact alone, so
    // the parser's own value stays.
    if (std::from_chars(node.text.data(), node.text.data() + node.text.size(), exact).ec == std::errc()) v = exact;
    node.f64 = v;
    return true;
  }
  bool on_bool(bool v, json::error_code&) {
    add(Node::Type::Bool).flag = v;
    return true;
  }
  bool on_null(json::error_code&) {
    add(Node::Type::Null);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The new value's place: the root, or the end of the innermost open container. Only the
  // innermost container grows, so the pointers to the outer ones stay valid.
  Node& add(Node::Type type) {
    Node* node = &root;
    // Growing items may move the earlier siblings, but those are closed and no longer on the
    // stack.
    if (!stack_.empty()) node = &stack_.back()->items.emplace_back();
    node->type = type;
    return *node;
  }
  // Joins the last piece to the earlier ones, so the node keeps the number exactly as it was
  // spelled, for error texts and for the second reading of doubles.
  Node& number(Node::Type type, json::string_view last) {
    part_.append(last.data(), last.size());
    Node& node = add(type);
    node.text = std::move(part_);
    part_.clear();
    return node;
  }
  bool open(Node::Type type) {
    stack_.push_back(&add(type));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // The open containers, outermost first; empty before the root value and again after it closes.
  std::vector<Node*> stack_;
  std::string part_;
};

// ---- error texts, in the wording of the program's JSON reader ----

// A value that unexpected_text() describes as the node: the scalar itself, or an empty
// container of its kind.
json::value described(const Node& node) {
  switch (node.type) {
    case Node::Type::Null: return nullptr;
    case Node::Type::Bool: return node.flag;
    case Node::Type::Int64: return node.i64;
    case Node::Type::Uint64: return node.u64;
    case Node::Type::Double: return node.f64;
    case Node::Type::String: return json::string(node.text);
    case Node::Type::Array: return json::array();
    case Node::Type::Object: return json::object();
  }
  return nullptr;
}

// Where in the message a value stands: `data`, `audienceIds[2]`.
std::string at(std::string_view reason, std::string_view where) { return fmt::format("{} at `{}`", reason, where); }

// For a value of the wrong JSON type, such as a string where an integer belongs. An integer that
// merely does not fit goes through out_of_range instead.
std::string wrong_kind(std::string_view where, const Node& met, std::string_view expected) {
  return at(invalid_type(described(met), expected), where);
}

std::string out_of_range(std::string_view where, const Node& met, std::string_view expected) {
  return at(invalid_value(described(met), expected), where);
}

std::string syntax_error(std::string_view text, std::size_t offset, const json::error_code& ec) {
  // The position of the offending byte, or of the last one when the text ended early.
  if (offset >= text.size()) offset = text.empty() ? 0 : text.size() - 1;
  std::size_t line = 1;
  std::size_t column = text.empty() ? 0 : 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return at_position(ec.message(), line, column);
}

// ---- typed reading ----

constexpr std::string_view kLayoutKeys[8] = {"audienceIds", "audienceSize",     "controlMap", "activePageId",
                                             "updatedAt",   "createdAt",        "layoutId",   "destinationConnectionIds"};

// A Uint64 node is by construction above the signed range, as 9223372036854775808 is, so it is
// refused without a comparison. A number spelled with a fraction, even 1.0, is a Double and counts
// as the wrong kind.
Result<std::int64_t> read_i64(const Node& node, const std::string& where) {
  if (node.type == Node::Type::Int64) return node.i64;
  if (node.type == Node::Type::Uint64)
    return fail(out_of_range(where, node, "i64"));
  return fail(wrong_kind(where, node, "i64"));
}

// Non-negative values up to the signed maximum arrive as Int64, so both integer types must be
// accepted here.
Result<std::uint64_t> read_u64(const Node& node, const std::string& where) {
  if (node.type == Node::Type::Uint64) return node.u64;
  if (node.type == Node::Type::Int64) {
    if (node.i64 < 0)
      return fail(out_of_range(where, node, "u64"));
    return static_cast<std::uint64_t>(node.i64);
  }
  return fail(wrong_kind(where, node, "u64"));
}

Result<std::string> read_text(const Node& node, const std::string& where) {
  if (node.type != Node::Type::String) return fail(wrong_kind(where, node, "a string"));
  return node.text;
}

// Each element is read under its own path, such as "audienceIds[2]", so an error names the element
// at fault. The first bad element discards the whole list.
template <class T, class Read>
Result<std::vector<T>> read_list(const Node& node, const std::string& where, Read read) {
  if (node.type != Node::Type::Array) return fail(wrong_kind(where, node, "a sequence"));
  std::vector<T> out;
  out.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    auto item = read(node.items[i], fmt::format("{}[{}]", where, i));
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// A number beyond the range of a double would be carried on as infinity, which JSON cannot
// write (it became null): such a value is refused, so the layout state reaches the interface
// as the service sent it or not at all.
const Node* find_unbounded_number(const Node& node) {
  // Only doubles can be infinite. The search runs depth first in document order and returns the
  // node itself, so the caller can quote the number as it was spelled.
  if (node.type == Node::Type::Double) return std::isfinite(node.f64) ? nullptr : &node;
  for (const Node& item : node.items)
    if (const Node* found = find_unbounded_number(item)) return found;
  return nullptr;
}

// A generic value; objects ordered by key, a repeated key keeping its later value.
json::value to_value(const Node& node) {
  switch (node.type) {
    case Node::Type::Null: return nullptr;
    case Node::Type::Bool: return node.flag;
    case Node::Type::Int64:
      // Non-negative integers are stored unsigned, so in the resulting value a signed integer is a
      // negative one: 5 becomes uint64 and -5 stays int64.
      if (node.i64 >= 0) return static_cast<std::uint64_t>(node.i64);
      return node.i64;
    case Node::Type::Uint64: return node.u64;
    case Node::Type::Double: return node.f64;
    case Node::Type::String: return json::string(node.text);
    case Node::Type::Array: {
      json::array out;
      out.reserve(node.items.size());
      for (const Node& item : node.items) out.push_back(to_value(item));
      return out;
    }
    case Node::Type::Object: {
      // Positions are sorted instead of the members, so keys and items stay paired. The sort must
      // be stable to keep equal keys in document order: keys b, a, b give the order 1, 0, 2;
      // position 0 is then skipped, leaving a from 1 and b from 2.
      std::vector<std::size_t> order(node.keys.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return node.keys[a] < node.keys[b]; });
      json::object out;
      out.reserve(order.size());
      for (std::size_t k = 0; k < order.size(); ++k) {
        // The last of a run of equal keys is the later member.
        if (k + 1 < order.size() && node.keys[order[k + 1]] == node.keys[order[k]]) continue;
        // emplace does not replace an existing key, so the earlier duplicates have to be skipped
        // before this point.
        out.emplace(node.keys[order[k]], to_value(node.items[order[k]]));
      }
      return out;
    }
  }
  return nullptr;
}

// The field number is an index into kLayoutKeys. The same numbering serves the array form's
// positions, the cases below and the writer, so a change of order must be made in all of them.
Status read_layout_field(LayoutStateData& data, std::size_t field, const Node& node) {
  // An explicit null leaves the field unset, just as an absent member does.
  if (node.type == Node::Type::Null) return {};
  const std::string where(kLayoutKeys[field]);
  // Moves a good result into its slot or passes its error on; the slot is untouched on failure.
  auto store = [](auto& slot, auto result) -> Status {
    if (!result) return fail(result.error());
    slot = std::move(*result);
    return {};
  };
  switch (field) {
    case 0: return store(data.audience_ids, read_list<std::int64_t>(node, where, read_i64));
    case 1: return store(data.audience_size, read_i64(node, where));
    // Any JSON type is accepted as the control map. The range check comes before the conversion
    // because the converted value no longer has the source text that the error quotes, such as
    // "1e400".
    case 2:
      if (const Node* number = find_unbounded_number(node))
        return fail(at(fmt::format("invalid value: floating point `{}`, expected f64", number->text), where));
      data.control_map = to_value(node);
      return {};
    case 3: return store(data.active_page_id, read_text(node, where));
    case 4: return store(data.updated_at, read_u64(node, where));
    case 5: return store(data.created_at, read_u64(node, where));
    case 6: return store(data.layout_id, read_text(node, where));
    case 7: return store(data.destination_connection_ids, read_list<std::string>(node, where, read_text));
    default: return {};
  }
}

// Accepts an object with named members or an array whose elements stand for the fields in
// kLayoutKeys order. A shorter array leaves the remaining fields unset: [[1,2],2] sets only the
// audience ids and the size.
Result<LayoutStateData> read_layout_state(const Node& node) {
  LayoutStateData data;
  if (node.type == Node::Type::Array) {
    const std::size_t n = node.items.size();
    if (n == 0 || n > 8)
      return fail(at(invalid_length(n, "1 to 8 elements"), "data"));
    for (std::size_t i = 0; i < n; ++i)
      if (auto s = read_layout_field(data, i, node.items[i]); !s) return fail(s.error());
    return data;
  }
  if (node.type != Node::Type::Object) return fail(wrong_kind("data", node, "struct LayoutStateData"));
  bool seen[8] = {};
  for (std::size_t m = 0; m < node.keys.size(); ++m) {
    // Members with unknown names are ignored, whatever they hold.
    const auto* key = std::find(std::begin(kLayoutKeys), std::end(kLayoutKeys), node.keys[m]);
    if (key == std::end(kLayoutKeys)) continue;
    const auto field = static_cast<std::size_t>(key - std::begin(kLayoutKeys));
    // A repeated known field is an error even if its first value was null, whereas duplicates
    // inside the control map are resolved in favour of the later one.
    if (seen[field]) return fail(at(duplicate_field(*key), "data"));
    seen[field] = true;
    if (auto s = read_layout_field(data, field, node.items[m]); !s) return fail(s.error());
  }
  return data;
}

enum class Tag : std::uint8_t { Action, Layout, Other };

// An unknown action is a valid result, not an error; only a value that is not a string fails.
Result<Tag> read_tag(const Node& node) {
  if (node.type != Node::Type::String) return fail(wrong_kind("action", node, "a string"));
  if (node.text == "audienceAction") return Tag::Action;
  if (node.text == "setLayoutState") return Tag::Layout;
  return Tag::Other;
}

// Callers must deal with Tag::Other first, since every tag but Action is read as layout state
// here. The node is not const because an action's text is moved out of it.
Result<AudienceMessage> read_content(Tag tag, Node& data) {
  if (tag == Tag::Action) {
    if (data.type != Node::Type::String) return fail(wrong_kind("data", data, "a string"));
    return AudienceMessage{AudienceAction{std::move(data.text)}};
  }
  auto layout = read_layout_state(data);
  if (!layout) return fail(layout.error());
  return AudienceMessage{SetLayoutState{std::move(*layout)}};
}

// Members may come in any order, so "data" is only remembered during the loop and read once the
// action is known.
Result<AudienceMessage> read_object_form(Node& root) {
  const Node* action = nullptr;
  Node* data = nullptr;
  bool data_twice = false;
  for (std::size_t m = 0; m < root.keys.size(); ++m) {
    if (root.keys[m] == "action") {
      if (action != nullptr) return fail(duplicate_field("action"));
      action = &root.items[m];
      // The tag is checked where it stands, before the members after it.
      if (auto tag = read_tag(*action); !tag) return fail(tag.error());
    } else if (root.keys[m] == "data") {
      // A repeat is noted, not refused at once, because it matters only for the two known actions,
      // and the action may still follow.
      if (data != nullptr) data_twice = true;
      data = &root.items[m];
    }
  }
  if (action == nullptr) return fail(missing_field("action"));
  // The dereference holds because the loop has already returned if this tag could not be read.
  const Tag tag = *read_tag(*action);
  // Other actions leave before the checks on "data", so {"action":"ping"} is accepted without it
  // and also with it repeated.
  if (tag == Tag::Other) return AudienceMessage{OtherAction{}};
  if (data_twice) return fail(duplicate_field("data"));
  if (data == nullptr) return fail(missing_field("data"));
  return read_content(tag, *data);
}

// The array form is the action followed by its content, as in ["audienceAction","x"]. It is
// stricter than the object form for other actions: ["ping"] is accepted, but ["ping",1] fails.
Result<AudienceMessage> read_array_form(Node& root) {
  if (root.items.empty()) return fail(missing_field("action"));
  auto tag = read_tag(root.items[0]);
  if (!tag) return fail(tag.error());
  // Cannot wrap below zero, since an empty array has already returned.
  const std::size_t content = root.items.size() - 1;
  if (*tag == Tag::Other) {
    if (content != 0) return fail(invalid_length(content, "no element after the action"));
    return AudienceMessage{OtherAction{}};
  }
  if (content != 1) return fail(invalid_length(content, "1 element after the action"));
  return read_content(*tag, root.items[1]);
}

}  // namespace

Result<AudienceMessage> read_audience_message(std::string_view text) {
  json::basic_parser<TreeBuilder> parser(json_parse_options());
  json::error_code ec;
  // The false argument says that no more input follows, so a document that breaks off is an error
  // and not a pause. The returned count serves as the error offset.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document without complaint, so leftover bytes, as in "{}
  // x", have to be turned into an error here.
  if (!ec && used != text.size()) ec = json::error::extra_data;
  if (ec) return fail(syntax_error(text, used, ec));

  // The tree belongs to the parser. The readers move texts out of it or copy them, so the result
  // does not depend on the parser after return.
  Node& root = parser.handler().root;
  if (root.type == Node::Type::Object) return read_object_form(root);
  if (root.type == Node::Type::Array) return read_array_form(root);
  return fail(invalid_type(described(root), "an audience message (an object or an array)"));
}

// Writes all eight keys in table order, with null for an unset field. Reading treats null as
// unset, so absent and null fields cannot be told apart after a round trip.
std::string write_layout_state_data(const LayoutStateData& data) {
  const auto optional = [](const auto& field) -> json::value {
    if (!field) return nullptr;
    return json::value_from(*field);
  };
  json::object out;
  out.reserve(8);
  out.emplace(kLayoutKeys[0], optional(data.audience_ids));
  out.emplace(kLayoutKeys[1], optional(data.audience_size));
  out.emplace(kLayoutKeys[2], data.control_map ? *data.control_map : json::value(nullptr));
  out.emplace(kLayoutKeys[3], optional(data.active_page_id));
  out.emplace(kLayoutKeys[4], optional(data.updated_at));
  out.emplace(kLayoutKeys[5], optional(data.created_at));
  out.emplace(kLayoutKeys[6], optional(data.layout_id));
  out.emplace(kLayoutKeys[7], optional(data.destination_connection_ids));
  return json_write(out);
}

std::string set_layout_state_text(const LayoutStateData& data) {
  return "setLayoutState: " + write_layout_state_data(data);
}

// Carries only the audience size, with 0 standing for an unset one.
std::string app_state_payload_text(const LayoutStateData& data) {
  json::object out;
  out.emplace("audienceSize", data.audience_size.value_or(0));
  return json_write(out);
}

}  // namespace pellix
