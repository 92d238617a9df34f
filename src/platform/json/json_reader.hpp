#pragma once
// The JSON reader: turns JSON into typed values and, when they do not fit, gives the reason
// in the one wording the interface and the stored records use everywhere:
//
//   invalid type: {found}, expected {expected}     found: null | boolean `true` | integer `5`
//   invalid value: {found}, expected {expected}           | floating point `1.5` | string "x"
//   invalid length {n}, expected {expected}               | sequence | map
//   missing field `{key}`      duplicate field `{key}`
//   unknown variant `{v}`, expected `a`, `a` or `b`, or one of `a`, `b`, `c`
//
// The expected texts of the basic types: "a string", "a boolean", "a sequence", "u16", "u64",
// "i64", "usize", "f64", "a tuple of size 2", "struct Name", "struct Name with 3 elements".
//
// Two kinds of reading share one vocabulary, so a record reader is written once as a template
// over its input type In:
//
//  - ValueIn reads an already parsed boost::json::value (IPC arguments). An object's members
//    are visited in ascending byte order of their keys, so the first failing field in that
//    order is the one reported; an over-long array is "invalid length {n}, expected fewer
//    elements in array". Reasons carry no position.
//  - TextIn reads JSON text as it goes (stored values, token claims): members in the order of
//    the text, a field's key twice is "duplicate field `{}`", an over-long array stops at the
//    excess element with "trailing characters", malformed JSON gives a syntax message, and
//    every message ends in " at line {} column {}" (line from 1; column: the 1-based column
//    of the last byte read, which for a syntax error is the offending byte, and 0 when nothing
//    of the line was read). The first fault in the text is the one reported, a syntax error
//    after it included. Nesting deeper than kJsonMaxDepth arrays/objects is refused.
//
// Both In types offer (each consumes exactly one value and never fails half-way silently):
//   Result<bool>        null()                        consumes a null and answers true, else
//                                                     consumes nothing and answers false
//   Result<std::string> string(expected = "a string")
//   Result<bool>        boolean(expected = "a boolean")
//   Result<Int>         integer<Int>(expected)        e.g. integer<std::uint16_t>("u16")
//   Result<double>      number(expected = "f64")      any JSON number
//   Result<json::value> any()                         the value as it is (in text, a key given
//                                                     twice keeps its later value)
//   Result<Shape>       shape()                       object, array or other; consumes nothing
//   Status sequence(each, expected = "a sequence")    each(In&) -> Status per element
//   Status tuple(n, expected, each)                   exactly n elements, each(i, In&) -> Status
//   Status members(each, expected = "a map")          each(std::string_view key, In&) -> Status;
//                                                     a value the callback does not read is skipped
//   std::string invalid_type(expected)                the reason for the value standing here
//   std::string error(reason)                         reason, plus the current position in text
//   std::string key_error(reason)                     (on the In given to members, before its
//                                                     value is read) reason at the key's position
// and read_record() reads a record with declared fields in either kind.
//
// Example:
//   template <class In> Result<Point> read_point(In& in) {
//     Point p;
//     auto st = read_record<In>(in, "Point", {
//         {"x", true, [&](In& v) { return assign(p.x, v.number()); }},
//         {"label", false, [&](In& v) { return assign_optional_string(p.label, v); }}});
//     if (!st) return fail(st.error());
//     return p;
//   }
//   ValueIn in(value); read_point(in);                 // value kind (an IPC argument:
//                                                      // args::read<Point>(call, "point", fn))
//   read_text<Point>(text, read_point<TextIn>);        // text kind
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "platform/result.hpp"

namespace pellix {

// The one nesting limit of every JSON text the program reads (IPC messages, store files,
// audience messages, token claims, stored records): 128 levels of arrays and objects are
// read, the 129th is refused.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Boost.JSON parse options with that limit, for the readers built on its parsers.
boost::json::parse_options json_parse_options();

// ---- reasons ----

// The found-value part of a reason: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"" (quoted and escaped), "sequence" or "map".
std::string unexpected_text(const boost::json::value& v);
std::string invalid_type(const boost::json::value& v, std::string_view expected);
// The same reason for a found value described in other words (a text named without its content).
std::string invalid_type_described(std::string_view found, std::string_view expected);
std::string invalid_value(const boost::json::value& v, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
// `text` in double quotes, escaped as the found-value part of a reason shows a string.
std::string quoted(std::string_view text);
// "{message} at line {line} column {column}"
std::string at_position(std::string_view message, std::size_t line, std::size_t column);

// The integer in v when it is one and Int holds it: a fraction or exponent is an invalid type,
// an integer out of Int's range an invalid value.
template <class Int>
Result<Int> integer_of(const boost::json::value& v, std::string_view expected) {
  static_assert(std::is_integral_v<Int>);
  using Lim = std::numeric_limits<Int>;
  if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) {
    const std::uint64_t u = v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
    if (u <= static_cast<std::uint64_t>(Lim::max())) return static_cast<Int>(u);
    return fail(invalid_value(v, expected));
  }
  if (v.is_int64()) {
    const std::int64_t i = v.get_int64();
    if (Lim::is_signed && i >= static_cast<std::int64_t>(Lim::min())) return static_cast<Int>(i);
    return fail(invalid_value(v, expected));
  }
  return fail(invalid_type(v, expected));
}

enum class Shape { object, array, other };

// ---- value kind ----

class ValueIn {
 public:
  explicit ValueIn(const boost::json::value& v) : v_(&v) {}

  const boost::json::value& value() const { return *v_; }

  Result<bool> null() const { return v_->is_null(); }
  Result<std::string> string(std::string_view expected = "a string") const;
  Result<bool> boolean(std::string_view expected = "a boolean") const;
  template <class Int>
  Result<Int> integer(std::string_view expected) const {
    return integer_of<Int>(*v_, expected);
  }
  Result<double> number(std::string_view expected = "f64") const;
  Result<boost::json::value> any() const { return *v_; }
  Result<Shape> shape() const;

  template <class F>
  Status sequence(F&& each, std::string_view expected = "a sequence") const {
    if (!v_->is_array()) return fail(invalid_type(expected));
    for (const auto& element : v_->get_array()) {
      ValueIn in(element);
      if (auto st = each(in); !st) return st;
    }
    return {};
  }

  template <class F>
  Status tuple(std::size_t n, std::string_view expected, F&& each) const {
    if (!v_->is_array()) return fail(invalid_type(expected));
    const auto& array = v_->get_array();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= array.size()) return fail(invalid_length(i, expected));
      ValueIn in(array[i]);
      if (auto st = each(i, in); !st) return st;
    }
    if (array.size() > n) return fail(invalid_length(array.size(), "fewer elements in array"));
    return {};
  }

  template <class F>
  Status members(F&& each, std::string_view expected = "a map") const {
    if (!v_->is_object()) return fail(invalid_type(expected));
    for (const auto* member : sorted_members()) {
      ValueIn in(member->value());
      if (auto st = each(std::string_view(member->key()), in); !st) return st;
    }
    return {};
  }

  std::string invalid_type(std::string_view expected) const { return pellix::invalid_type(*v_, expected); }
  std::string error(std::string_view reason) const { return std::string(reason); }
  std::string key_error(std::string_view reason) const { return std::string(reason); }

 private:
  std::vector<const boost::json::key_value_pair*> sorted_members() const;
  const boost::json::value* v_;
};

// ---- text kind ----

class TextIn;

// The cursor over one JSON text; TextIn values are handles to it. Not thread-safe; lives on
// the stack of the one reading.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  TextIn root();
  // After the one value: only white space may follow.
  Status finish();

  // ---- the steps TextIn is made of ----
  // Takes a pending ':' and white space; fails at the end of the text.
  Status prepare();
  int peek() const { return i_ < text_.size() ? static_cast<unsigned char>(text_[i_]) : -1; }
  std::string invalid_type_here(std::string_view expected);
  Result<std::string> take_string();
  Result<bool> take_boolean(std::string_view expected);
  Status take_null();
  Result<boost::json::value> take_number();
  Result<boost::json::value> take_any();
  Status skip_value();
  // Containers: enter() at '[' or '{'; next_*() answer whether another element or key
  // follows; end_*() take the closing bracket.
  Status enter();
  Result<bool> next_element(bool& first);
  Status end_sequence();
  Result<bool> next_key(bool& first);
  Status end_map();
  Result<std::string_view> take_key(std::string& scratch);
  Status take_colon();
  void eat() { ++i_; }
  std::size_t index() const { return i_; }

  std::string error_at(std::size_t index, std::string_view message) const;
  std::string error_here(std::string_view message) const { return error_at(i_, message); }
  std::string error_peek(std::string_view message) const;

  bool colon_pending = false;    // a key was taken, its ':' not yet
  std::size_t value_start = 0;  // where the value after the last ':' begins

 private:
  Result<std::string_view> take_raw_string(std::string& scratch);
  Status skip_white();

  std::string_view text_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

class TextIn {
 public:
  TextIn(TextReader& r, std::size_t key_end) : r_(&r), key_end_(key_end) {}

  Result<bool> null();
  Result<std::string> string(std::string_view expected = "a string");
  Result<bool> boolean(std::string_view expected = "a boolean");
  template <class Int>
  Result<Int> integer(std::string_view expected) {
    auto n = number_value(expected);
    if (!n) return fail(n.error());
    auto i = integer_of<Int>(*n, expected);
    if (!i) return fail(r_->error_here(i.error()));
    return i;
  }
  Result<double> number(std::string_view expected = "f64");
  Result<boost::json::value> any();
  Result<Shape> shape();

  template <class F>
  Status sequence(F&& each, std::string_view expected = "a sequence") {
    if (auto st = open('[', expected); !st) return st;
    for (bool first = true;;) {
      auto more = r_->next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto st = element(each); !st) return st;
    }
    return r_->end_sequence();
  }

  template <class F>
  Status tuple(std::size_t n, std::string_view expected, F&& each) {
    if (auto st = open('[', expected); !st) return st;
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = r_->next_element(first);
      if (!more) return fail(more.error());
      if (!*more) {
        r_->eat();  // the ']' stands here
        return fail(r_->error_here(invalid_length(i, expected)));
      }
      if (auto st = element([&](TextIn& in) { return each(i, in); }); !st) return st;
    }
    return r_->end_sequence();
  }

  template <class F>
  Status members(F&& each, std::string_view expected = "a map") {
    if (auto st = open('{', expected); !st) return st;
    std::string scratch;
    for (bool first = true;;) {
      auto more = r_->next_key(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      auto key = r_->take_key(scratch);
      if (!key) return fail(key.error());
      r_->colon_pending = true;
      TextIn in(*r_, r_->index());
      if (auto st = each(*key, in); !st) return st;
      // A value the callback left unread is skipped (and still checked for syntax).
      if (r_->colon_pending || r_->index() == r_->value_start) {
        if (auto st = r_->skip_value(); !st) return st;
      }
    }
    return r_->end_map();
  }

  std::string invalid_type(std::string_view expected);
  std::string error(std::string_view reason) const { return r_->error_here(reason); }
  std::string key_error(std::string_view reason) const { return r_->error_at(key_end_, reason); }

 private:
  Status open(char bracket, std::string_view expected);
  Result<boost::json::value> number_value(std::string_view expected);

  template <class F>
  Status element(F&& each) {
    const std::size_t start = r_->index();
    TextIn in(*r_, start);
    if (auto st = each(in); !st) return st;
    if (r_->index() == start) return r_->skip_value();
    return {};
  }

  TextReader* r_;
  std::size_t key_end_;
};

// Reads the whole text with read(TextIn&) -> Result<T>, then refuses anything but white space
// after the value ("trailing characters").
template <class T, class F>
Result<T> read_text(std::string_view text, F&& read) {
  TextReader reader(text);
  TextIn in = reader.root();
  Result<T> result = read(in);
  if (!result) return result;
  if (auto st = reader.finish(); !st) return fail(st.error());
  return result;
}

// Any JSON text as a value, with the text kind's positioned messages.
Result<boost::json::value> parse_text(std::string_view text);

// ---- records ----

template <class In>
struct Field {
  std::string_view key;
  bool required;  // false: a missing key leaves the field as it was
  std::function<Status(In&)> read;
};

// Reads a record in its two forms: an object read by key (extra keys ignored, members visited
// in the kind's order, then the first missing required field in declared order reported) or
// an array holding exactly the fields in declared order. Anything else is an invalid type
// with "struct {name}".
template <class In>
Status read_record(In& in, std::string_view name, std::initializer_list<Field<In>> fields) {
  const auto shape = in.shape();
  if (!shape) return fail(shape.error());
  const Field<In>* declared = fields.begin();
  const std::size_t count = fields.size();
  if (*shape == Shape::object) {
    std::array<bool, 32> seen{};
    assert(count <= seen.size());
    auto st = in.members([&](std::string_view key, In& value) -> Status {
      for (std::size_t i = 0; i < count; ++i) {
        if (declared[i].key != key) continue;
        if (seen[i]) return fail(value.key_error(duplicate_field(key)));
        seen[i] = true;
        return declared[i].read(value);
      }
      return {};
    });
    if (!st) return st;
    for (std::size_t i = 0; i < count; ++i)
      if (declared[i].required && !seen[i]) return fail(in.error(missing_field(declared[i].key)));
    return {};
  }
  if (*shape == Shape::array) {
    const std::string expected = "struct " + std::string(name) + " with " + std::to_string(count) + " elements";
    return in.tuple(count, expected, [&](std::size_t i, In& value) { return declared[i].read(value); });
  }
  return fail(in.invalid_type("struct " + std::string(name)));
}

// Stores a read value: `return assign(record.name, in.string());`
template <class T, class U>
Status assign(T& target, Result<U>&& value) {
  if (!value) return fail(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// An optional text: null leaves it empty, a string fills it.
template <class In>
Status assign_optional_string(std::optional<std::string>& target, In& in, std::string_view expected = "a string") {
  auto is_null = in.null();
  if (!is_null) return fail(is_null.error());
  if (*is_null) {
    target.reset();
    return {};
  }
  return assign(target, in.string(expected));
}

// A sequence of texts: target is emptied, then takes each element in order.
template <class In>
Status assign_strings(std::vector<std::string>& target, In& in) {
  target.clear();
  return in.sequence([&](In& item) -> Status {
    auto text = item.string();
    if (!text) return fail(std::move(text.error()));
    target.push_back(std::move(*text));
    return {};
  });
}

}  // namespace pellix
