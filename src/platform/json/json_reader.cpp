/*
 * Reads JSON two ways: the ValueIn methods pick typed values out of a parsed boost::json value,
 * and TextReader scans text directly, with TextIn as the handle callers use. Both phrase a type
 * mismatch through the same helpers, and the text side adds a line and column. All text reading
 * shares one cursor, i_, plus depth_ for open containers and colon_pending for a member whose ':'
 * is still unread. A TextIn call first runs prepare(), which settles that colon and the
 * whitespace, and then takes one value. Containers are entered with enter(), walked with
 * next_element() or next_key(), and closed with end_sequence() or end_map(). No method rewinds the
 * cursor after an error, so a failed read ends the parse.
 */
#include "platform/json/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/json/json_writer.hpp"
#include "platform/text/utf8.hpp"

namespace pellix {

namespace json = boost::json;

namespace {

// Syntax messages of the text kind.
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_not_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view recursion_limit = "recursion limit exceeded";


// Takes an int so that the negative result of peek() at the end of input can be passed straight in
// and counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Characters a quoted text in a reason shows as \u{..}: controls and the invisible format
// characters, so a reason never carries them raw.
bool shown_escaped(char32_t cp) {
  return utf8::is_control(cp) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
}

// Which of the two an out-of-range decimal text is: too large (true) or too small.
bool magnitude_overflows(std::string_view text) {
  // Expects the text of a number that take_number() has already checked against the grammar, so it
  // is not empty and holds only digits, a sign, a point and an exponent.
  std::size_t i = (text[0] == '-') ? 1 : 0;
  long long scale = 0;  // decimal exponent of the first significant digit
  bool seen = false;
  bool point = false;
  long long int_digits = 0;
  long long leading_zeros = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      point = true;
      continue;
    }
    if (!seen && text[i] == '0') {
      // Zeros ahead of the first significant digit matter only after the point, where each one
      // lowers the magnitude by a power of ten.
      if (point) ++leading_zeros;
      continue;
    }
    if (!seen) seen = true;
    if (!point) ++int_digits;
  }
  // "123" has three integer digits and gives scale 2; "0.05" has one leading zero after the point
  // and gives scale -2.
  scale = seen && int_digits > 0 ? int_digits - 1 : -(leading_zeros + 1);
  long long exponent = 0;
  if (i < text.size()) {
    std::string_view e = text.substr(i + 1);
    const bool negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing long long; beyond it only the sign of
    // the sum still matters.
    for (char c : e) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // The sign alone decides, because a number near 1 never leaves the range of a double: "1e400"
  // gives 0 + 400 and is too large, "0.05e-400" gives -2 - 400 and is too small.
  return scale + exponent > 0;
}

}  // namespace

// ---- reasons ----

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t end = i;
    const auto decoded = utf8::next(s, end);
    // A byte outside any well-formed sequence is shown as that byte's value.
    const char32_t cp = decoded ? *decoded : static_cast<unsigned char>(s[i]);
    // A malformed sequence advances by exactly one byte, so the loop always makes progress and
    // decoding can resume at the next byte.
    const std::size_t n = decoded ? end - i : 1;
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (shown_escaped(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// Names what was found, for the "invalid type" and "invalid value" reasons. Scalars show their
// content; arrays and objects show only their sort, so a reason does not grow with a container's
// size.
std::string unexpected_text(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_: return fmt::format("floating point `{}`", json_double_text(v.get_double()));
    case json::kind::string: return "string " + quoted(v.get_string());
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  // Reached only if kind() held a value outside the enumeration; it gives that path a return value
  // too.
  return "map";
}

std::string invalid_type(const json::value& v, std::string_view expected) {
  return invalid_type_described(unexpected_text(v), expected);
}

// Split from invalid_type() so that a caller without a json::value can supply its own description
// of what was found.
std::string invalid_type_described(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(const json::value& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// The wording follows the number of choices: one gives `a`, two give `a` or `b`, and three give
// one of `a`, `b`, `c`. An empty list has its own sentence, as there is nothing to expect.
std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  if (expected.size() == 0) return fmt::format("unknown variant `{}`, there are no variants", variant);
  std::string list;
  if (expected.size() == 1) {
    list = fmt::format("`{}`", *expected.begin());
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected.begin()[0], expected.begin()[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", expected.begin()[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", variant, list);
}

std::string at_position(std::string_view message, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---- value kind ----

Result<std::string> ValueIn::string(std::string_view expected) const {
  if (!v_->is_string()) return fail(invalid_type(expected));
  return std::string(v_->get_string());
}

Result<bool> ValueIn::boolean(std::string_view expected) const {
  if (!v_->is_bool()) return fail(invalid_type(expected));
  return v_->get_bool();
}

Result<double> ValueIn::number(std::string_view expected) const {
  if (!v_->is_number()) return fail(invalid_type(expected));
  // Integers are accepted as well; one beyond 2^53 in magnitude may be rounded to the nearest
  // double.
  return v_->to_number<double>();
}

Result<Shape> ValueIn::shape() const {
  // Cannot fail here. The Result matches TextIn::shape(), which has to read text to find the
  // answer.
  if (v_->is_object()) return Shape::object;
  if (v_->is_array()) return Shape::array;
  return Shape::other;
}

// The value must be an object, since get_object() does not report a mismatch as an error; check
// shape() first. The pointers refer into that object and hold only while it lives unchanged. Keys
// are unique within a boost::json object, so the order is fully determined.
std::vector<const json::key_value_pair*> ValueIn::sorted_members() const {
  std::vector<const json::key_value_pair*> members;
  const auto& object = v_->get_object();
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  // char_traits<char> compares as unsigned char: ascending byte order.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
  return members;
}

// ---- text kind: the cursor ----

TextIn TextReader::root() { return TextIn(*this, 0); }

std::string TextReader::error_at(std::size_t index, std::string_view message) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t k = 0; k < index && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return at_position(message, line, column);
}

// Reports a byte that was looked at but not eaten as if it had been consumed, so the column points
// at it. The clamp covers the end of input, where there is no such byte.
std::string TextReader::error_peek(std::string_view message) const {
  return error_at(std::min(text_.size(), i_ + 1), message);
}

// Always succeeds, which is why callers drop the Status. Only the four whitespace bytes of the
// JSON grammar are skipped.
Status TextReader::skip_white() {
  while (i_ < text_.size()) {
    const char c = text_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
  return {};
}

Status TextReader::take_colon() {
  skip_white();
  if (peek() == ':') {
    eat();
    return {};
  }
  if (peek() < 0) return fail(error_peek(eof_object));
  return fail(error_peek(expected_colon));
}

// Must run before a value's first byte is inspected. The colon is read here rather than with the
// key, so a missing ':' is reported when the member's value is requested. Clearing the flag first
// makes a repeated call harmless: shape() followed by string() takes the colon once.
Status TextReader::prepare() {
  if (colon_pending) {
    colon_pending = false;
    if (auto st = take_colon(); !st) return st;
    skip_white();
    // Recorded after the whitespace, so it is the offset of the first byte of the member's value.
    value_start = i_;
  } else {
    skip_white();
  }
  if (i_ >= text_.size()) return fail(error_peek(eof_value));
  return {};
}

// Anything but whitespace after the value is an error: "1 2" fails at the '2'.
Status TextReader::finish() {
  skip_white();
  if (i_ < text_.size()) return fail(error_peek(trailing_characters));
  return {};
}

Status TextReader::take_null() {
  eat();  // 'n'
  for (char c : std::string_view("ull")) {
    if (i_ >= text_.size()) return fail(error_here(eof_value));
    // The cursor moves before the comparison, so the reported column includes the wrong byte:
    // "nux" fails at column 3.
    if (text_[i_++] != c) return fail(error_here(expected_ident));
  }
  return {};
}

Result<bool> TextReader::take_boolean(std::string_view expected) {
  const int c = peek();
  // invalid_type_here() calls back into this method only when the next byte is 't' or 'f', so the
  // two cannot recurse endlessly.
  if (c != 't' && c != 'f') return fail(invalid_type_here(expected));
  eat();
  for (char k : std::string_view(c == 't' ? "rue" : "alse")) {
    if (i_ >= text_.size()) return fail(error_here(eof_value));
    if (text_[i_++] != k) return fail(error_here(expected_ident));
  }
  return c == 't';
}

// Scans the JSON number grammar first and converts afterwards. The scan is needed because
// std::from_chars accepts texts JSON forbids, such as "01" or "inf". The result is int64 where it
// fits, else uint64 for large positive integers, else double.
Result<json::value> TextReader::take_number() {
  const std::size_t start = i_;
  const bool negative = peek() == '-';
  if (negative) eat();
  if (!is_digit(peek())) {
    if (i_ < text_.size()) eat();
    return fail(error_here(invalid_number));
  }
  if (peek() == '0') {
    eat();
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused at the '1'.
    if (is_digit(peek())) return fail(error_peek(invalid_number));
  } else {
    while (is_digit(peek())) eat();
  }
  bool integral = true;
  if (peek() == '.') {
    eat();
    integral = false;
    if (!is_digit(peek())) return fail(error_peek(i_ < text_.size() ? invalid_number : eof_value));
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    integral = false;
    if (peek() == '+' || peek() == '-') eat();
    if (!is_digit(peek())) {
      if (i_ < text_.size()) eat();
      return fail(error_here(invalid_number));
    }
    while (is_digit(peek())) eat();
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + i_;
  if (integral && !negative) {
    std::uint64_t u = 0;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc{}) {
      // Values up to 9223372036854775807 become int64, so uint64 appears only for integers that
      // int64 cannot hold.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return json::value(static_cast<std::int64_t>(u));
      return json::value(u);
    }
  } else if (integral) {
    std::int64_t n = 0;
    // "-0" is a floating-point zero with its sign, as an integer cannot carry the sign.
    if (auto r = std::from_chars(first, last, n); r.ec == std::errc{} && n != 0) return json::value(n);
  }
  // Integers beyond 64 bits, fractions and exponents are read as doubles.
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(std::string_view(first, static_cast<std::size_t>(last - first))))
      return fail(error_here(number_out_of_range));
    // std::from_chars leaves d unchanged when out of range, so a value too small is set to zero
    // here with its sign kept: "-1e-400" becomes -0.0.
    d = negative ? -0.0 : 0.0;
  }
  return json::value(d);
}

// The result views either the input or scratch, so it holds only until scratch is next changed or
// the input goes away. A key or string without escapes costs no copy.
Result<std::string_view> TextReader::take_raw_string(std::string& scratch) {
  // The opening quote has been taken. Unescaped texts are answered as views of the input.
  const std::size_t start = i_;
  bool copied = false;
  // Start of the bytes not yet copied to scratch. For a\nb with a written escape, "a" is appended
  // at the backslash, then the newline, and run moves on to "b", which is appended at the closing
  // quote.
  std::size_t run = i_;
  auto finish_string = [&](std::string_view s) -> Result<std::string_view> {
    // Checked on the finished text, after the closing quote has been eaten, so the error position
    // lies behind the string and not at the bad byte.
    if (!utf8::valid(s)) return fail(error_here(invalid_code_point));
    return s;
  };
  while (true) {
    if (i_ >= text_.size()) return fail(error_at(text_.size(), eof_string));
    const auto c = static_cast<unsigned char>(text_[i_]);
    if (c == '"') {
      std::string_view result;
      if (copied) {
        scratch.append(text_.substr(run, i_ - run));
        result = scratch;
      } else {
        result = text_.substr(start, i_ - start);
      }
      eat();
      return finish_string(result);
    }
    // JSON requires control bytes to be written as escapes; a raw newline or tab inside a string
    // is refused.
    if (c < 0x20) {
      eat();
      return fail(error_here(control_character));
    }
    if (c != '\\') {
      eat();
      continue;
    }
    if (!copied) {
      // Cleared at the first escape only, because the caller may pass a scratch still holding an
      // earlier key.
      scratch.clear();
      copied = true;
    }
    scratch.append(text_.substr(run, i_ - run));
    eat();
    if (i_ >= text_.size()) return fail(error_here(eof_string));
    const char e = text_[i_++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> Result<char32_t> {
          // With fewer than four bytes left the cursor jumps to the end, so the error is placed at
          // the end of input.
          if (i_ + 4 > text_.size()) {
            i_ = text_.size();
            return fail(error_here(eof_string));
          }
          char32_t v = 0;
          bool hex = true;
          for (int k = 0; k < 4; ++k) {
            const char h = text_[i_++];
            int d = 0;
            if (h >= '0' && h <= '9') d = h - '0';
            else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
            else hex = false;
            // Each digit shifts the earlier ones up by four bits: "00e9" gives 0xe9. A bad digit
            // adds 0 and the loop goes on, so all four bytes are consumed before the error is
            // built.
            v = (v << 4) | static_cast<char32_t>(d);
          }
          if (!hex) return fail(error_here(invalid_escape));
          return v;
        };
        auto cp = hex4();
        if (!cp) return fail(cp.error());
        char32_t code = *cp;
        // A trailing surrogate cannot come first. It is tested before the pair logic, which
        // handles leading surrogates only.
        if (code >= 0xdc00 && code <= 0xdfff) return fail(error_here(invalid_code_point));
        if (code >= 0xd800 && code <= 0xdbff) {
          if (i_ + 2 > text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u')
            return fail(error_here(lone_surrogate));
          i_ += 2;
          auto low = hex4();
          if (!low) return fail(low.error());
          if (*low < 0xdc00 || *low > 0xdfff) return fail(error_here(lone_surrogate));
          code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
        }
        utf8::append(scratch, code);
        break;
      }
      default: return fail(error_here(invalid_escape));
    }
    run = i_;
  }
}

Result<std::string> TextReader::take_string() {
  eat();  // '"'
  std::string scratch;
  auto s = take_raw_string(scratch);
  if (!s) return fail(s.error());
  // Equal data pointers mean the text had escapes and already sits in scratch, which can be handed
  // over whole. Otherwise the view points into the input and must be copied.
  if (s->data() == scratch.data()) return scratch;
  return std::string(*s);
}

Result<std::string_view> TextReader::take_key(std::string& scratch) {
  eat();  // '"'
  return take_raw_string(scratch);
}

// Builds the mismatch reason by reading the value that is there, which moves the cursor. A scalar
// is consumed to quote its content, and if it is malformed its own syntax error is returned
// instead. Call prepare() first, since leading whitespace would be reported as "expected value".
std::string TextReader::invalid_type_here(std::string_view expected) {
  const int c = peek();
  if (c == 'n') {
    if (auto st = take_null(); !st) return st.error();
    return error_here(invalid_type(json::value(nullptr), expected));
  }
  if (c == 't' || c == 'f') {
    auto b = take_boolean("");
    if (!b) return b.error();
    return error_here(invalid_type(json::value(*b), expected));
  }
  if (c == '-' || is_digit(c)) {
    auto n = take_number();
    if (!n) return n.error();
    return error_here(invalid_type(*n, expected));
  }
  if (c == '"') {
    auto s = take_string();
    if (!s) return s.error();
    return error_here(invalid_type(json::value(*s), expected));
  }
  if (c == '[') return error_here(invalid_type(json::value(json::array_kind), expected));
  if (c == '{') return error_here(invalid_type(json::value(json::object_kind), expected));
  return error_peek(expected_value);
}

Status TextReader::enter() {
  // The depth is checked before the bracket is eaten. This limit also bounds the recursion of
  // take_any(), so deep nesting gives an error instead of exhausting the stack.
  if (static_cast<std::size_t>(++depth_) > kJsonMaxDepth) return fail(error_peek(recursion_limit));
  eat();
  return {};
}

// The caller starts with first set to true and must read one element after each true answer. A
// false answer leaves the ']' in place for end_sequence(), which eats it and lowers depth_.
Result<bool> TextReader::next_element(bool& first) {
  skip_white();
  if (i_ >= text_.size()) return fail(error_peek(eof_list));
  if (peek() == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (peek() != ',') return fail(error_peek(expected_list_comma));
  eat();
  skip_white();
  if (i_ >= text_.size()) return fail(error_peek(eof_value));
  // Without this test the ']' in "[1,]" would be taken for the start of an element and reported as
  // "expected value".
  if (peek() == ']') return fail(error_peek(trailing_comma));
  return true;
}

// Also meant to be called by a reader that stops before the end of the list: leftover elements, as
// in "[1,2]" after one read, give "trailing characters", while "[1,]" gives "trailing comma".
Status TextReader::end_sequence() {
  skip_white();
  switch (peek()) {
    case ']':
      eat();
      --depth_;
      return {};
    case ',':
      eat();
      skip_white();
      return fail(error_peek(peek() == ']' ? trailing_comma : trailing_characters));
    case -1: return fail(error_peek(eof_list));
    default: return fail(error_peek(trailing_characters));
  }
}

// Works as next_element() does, but also ensures that a quote comes next, which take_key() relies
// on because it eats that byte unchecked.
Result<bool> TextReader::next_key(bool& first) {
  skip_white();
  if (i_ >= text_.size()) return fail(error_peek(eof_object));
  if (peek() == '}') return false;
  if (first) {
    first = false;
    if (peek() != '"') return fail(error_peek(key_not_string));
    return true;
  }
  if (peek() != ',') return fail(error_peek(expected_object_comma));
  eat();
  skip_white();
  if (i_ >= text_.size()) return fail(error_peek(eof_value));
  if (peek() == '}') return fail(error_peek(trailing_comma));
  if (peek() != '"') return fail(error_peek(key_not_string));
  return true;
}

Status TextReader::end_map() {
  skip_white();
  switch (peek()) {
    case '}':
      eat();
      // Balances the increment in enter(); without it, sibling objects would add up and hit the
      // nesting limit.
      --depth_;
      return {};
    case ',': return fail(error_peek(trailing_comma));
    case -1: return fail(error_peek(eof_object));
    default: return fail(error_peek(trailing_characters));
  }
}

// Reads a whole value of any sort into a tree, calling itself for elements and members. It calls
// prepare() itself, so it can start right after a key.
Result<json::value> TextReader::take_any() {
  if (auto st = prepare(); !st) return fail(st.error());
  const int c = peek();
  if (c == 'n') {
    if (auto st = take_null(); !st) return fail(st.error());
    return json::value(nullptr);
  }
  if (c == 't' || c == 'f') {
    auto b = take_boolean("");
    if (!b) return fail(b.error());
    return json::value(*b);
  }
  if (c == '-' || is_digit(c)) return take_number();
  if (c == '"') {
    auto s = take_string();
    if (!s) return fail(s.error());
    return json::value(std::move(*s));
  }
  if (c == '[') {
    if (auto st = enter(); !st) return fail(st.error());
    json::array array;
    for (bool first = true;;) {
      auto more = next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      auto element = take_any();
      if (!element) return element;
      array.push_back(std::move(*element));
    }
    if (auto st = end_sequence(); !st) return fail(st.error());
    return json::value(std::move(array));
  }
  if (c == '{') {
    if (auto st = enter(); !st) return fail(st.error());
    json::object object;
    std::string scratch;
    for (bool first = true;;) {
      auto more = next_key(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      auto key = take_key(scratch);
      if (!key) return fail(key.error());
      const std::string owned_key(*key);
      // Set before the recursive call so that its prepare() takes the ':' between key and value.
      colon_pending = true;
      auto member = take_any();
      if (!member) return member;
      object.insert_or_assign(owned_key, std::move(*member));  // a repeated key keeps its later value
    }
    if (auto st = end_map(); !st) return fail(st.error());
    return json::value(std::move(object));
  }
  return fail(error_peek(expected_value));
}

Status TextReader::skip_value() {
  // The value is fully parsed and then dropped, so a skipped member must still be valid JSON and
  // within the nesting limit.
  auto v = take_any();
  if (!v) return fail(v.error());
  return {};
}

// ---- text kind: the handles ----

Result<bool> TextIn::null() {
  // A false answer consumes nothing of the value, only the whitespace and a pending colon before
  // it, so another method can then read it.
  if (auto st = r_->prepare(); !st) return fail(st.error());
  if (r_->peek() != 'n') return false;
  if (auto st = r_->take_null(); !st) return fail(st.error());
  return true;
}

Result<std::string> TextIn::string(std::string_view expected) {
  if (auto st = r_->prepare(); !st) return fail(st.error());
  if (r_->peek() != '"') return fail(r_->invalid_type_here(expected));
  return r_->take_string();
}

Result<bool> TextIn::boolean(std::string_view expected) {
  if (auto st = r_->prepare(); !st) return fail(st.error());
  return r_->take_boolean(expected);
}

Result<json::value> TextIn::number_value(std::string_view expected) {
  if (auto st = r_->prepare(); !st) return fail(st.error());
  const int c = r_->peek();
  if (c != '-' && !is_digit(c)) return fail(r_->invalid_type_here(expected));
  return r_->take_number();
}

Result<double> TextIn::number(std::string_view expected) {
  // Goes through number_value(), so errors are the same; integers are converted to double and may
  // lose precision beyond 2^53.
  auto n = number_value(expected);
  if (!n) return fail(n.error());
  return n->to_number<double>();
}

Result<json::value> TextIn::any() { return r_->take_any(); }

Result<Shape> TextIn::shape() {
  // Only looks at the first byte, so the value can still be read or opened afterwards. A malformed
  // scalar also answers Shape::other and fails when it is read.
  if (auto st = r_->prepare(); !st) return fail(st.error());
  if (r_->peek() == '{') return Shape::object;
  if (r_->peek() == '[') return Shape::array;
  return Shape::other;
}

std::string TextIn::invalid_type(std::string_view expected) {
  if (auto st = r_->prepare(); !st) return st.error();
  return r_->invalid_type_here(expected);
}

// On success the bracket is eaten and depth_ has grown by one, so the caller owes the matching
// end_sequence() or end_map().
Status TextIn::open(char bracket, std::string_view expected) {
  if (auto st = r_->prepare(); !st) return st;
  if (r_->peek() != bracket) return fail(r_->invalid_type_here(expected));
  return r_->enter();
}

json::parse_options json_parse_options() {
  json::parse_options options;
  // Gives Boost.JSON's own parser the same nesting limit that TextReader::enter() applies.
  options.max_depth = kJsonMaxDepth;
  return options;
}

Result<json::value> parse_text(std::string_view text) {
  return read_text<json::value>(text, [](TextIn& in) { return in.any(); });
}

}  // namespace pellix
