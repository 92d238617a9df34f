/*
 * Walks JSON text by hand, checking its grammar while it decodes strings, describes scalars in
 * words for messages, or skips whole values. All of it works through one position, `pos_`, which
 * only moves forward: a successful read leaves it just behind what was consumed, so the next call
 * carries on from there. The first character after the blanks decides which reader runs, and those
 * readers rely on that choice instead of checking it again. Once the outermost value is read,
 * finish() makes sure that only blanks remain.
 */
#include "tokens_json_text.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "platform/json_reasons.hpp"

namespace pellix::json_text {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Takes an int so that the -1 which peek_after_blanks() gives at the end of the text can be passed
// in; it is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Does not check `cp`: the caller must pass no surrogate and nothing above 0x10FFFF. For example,
// 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the UTF-8 sequence starting at `text[i]`, or 0 when it is malformed.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms and F5 upwards only values beyond Unicode, so they
  // are refused at once. `min` catches the overlong forms that remain: E0 80 80 decodes to 0,
  // below 0x800.
  if (c >= 0xC2 && c <= 0xDF) length = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) length = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) length = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  // Must come before the loop, which would otherwise read past the end on a sequence that is cut
  // short.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Surrogates are refused even when well formed as bytes: ED A0 80 decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string Cursor::positioned(std::string_view message, std::size_t end) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return json_reasons::at_position(message, line, column);
}

int Cursor::peek_after_blanks() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  // The cast keeps a byte of 0xFF at 255, distinct from the -1 that marks the end. The character
  // is not consumed, so peeking again gives the same answer.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

Status Cursor::finish() {
  if (peek_after_blanks() != -1) return fail(peek_error("trailing characters"));
  return {};
}

// Stops at the first character that differs and does not look beyond the word: "nul" ends in the
// EOF error, while "nullx" succeeds and leaves the x for whatever reads next.
Status Cursor::read_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    if (text_[pos_] != expected) return fail(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

// Expects `pos_` on the opening quotation mark and steps over it unchecked. The result is the
// decoded text, and it is valid UTF-8, since raw sequences are verified before they are copied and
// escapes are encoded from checked code points.
Result<std::string> Cursor::read_string() {
  ++pos_;  // the opening quotation mark
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return fail(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c != '\\') {
      const std::size_t length = utf8_length(text_, pos_);
      if (length == 0) return fail(peek_error("invalid unicode code point"));
      out.append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    const char escape = text_[pos_++];
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads exactly four hex digits of either case and leaves `pos_` behind them: 00e9 gives
        // 0xE9. It is used for both halves of a surrogate pair.
        auto hex4 = [this]() -> Result<std::uint32_t> {
          std::uint32_t value = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
            const char h = text_[pos_];
            std::uint32_t digit;
            if (h >= '0' && h <= '9') digit = static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') digit = static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') digit = static_cast<std::uint32_t>(h - 'A' + 10);
            else return fail(peek_error("invalid escape"));
            value = value * 16 + digit;
            ++pos_;
          }
          return value;
        };
        auto first = hex4();
        if (!first) return fail(first.error());
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Near the end of the text substr returns fewer than two characters, which compare
          // unequal, so a high surrogate with nothing after it fails here without reading too far.
          if (text_.substr(pos_, 2) != "\\u") return fail(error("unexpected end of hex escape"));
          pos_ += 2;
          auto second = hex4();
          if (!second) return fail(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
  }
}

// Answers a description of the number, not its value. Must be called with `pos_` on a minus sign
// or a digit, because the first character is read without a bounds check.
Result<std::string> Cursor::read_number() {
  const std::size_t start = pos_;
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) return fail(peek_error("invalid number"));
  // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail(peek_error("invalid number"));
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    // At least one digit has to follow the point, so "1.x" fails here and a text ending in "1."
    // fails just above.
    if (!is_digit(text_[pos_])) return fail(peek_error("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(peek_error("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const std::string_view number = text_.substr(start, pos_ - start);
  // The spelling decides the kind: 1.0 and 1e2 are described as floats although their values are
  // whole. Negative integers are tried as signed and the others as unsigned, so
  // 18446744073709551615 is still an integer and one more falls through to the double below.
  if (integral) {
    // Integers that fit 64 bits stay integers; larger ones are read as floating point.
    if (number.front() == '-') {
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc() && end == number.data() + number.size())
        return json_reasons::describe_integer(std::to_string(value));
    } else {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc() && end == number.data() + number.size())
        return json_reasons::describe_integer(std::to_string(value));
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range.
    bool big_exponent = false;
    // from_chars gives the same error code for too large and too small, so the exponent's sign is
    // consulted: 1e400 is refused and 1e-400 becomes 0. A number without an exponent, such as an
    // integer of 400 digits, is refused.
    const auto e = number.find_first_of("eE");
    if (e != std::string_view::npos) big_exponent = number.substr(e + 1).find('-') == std::string_view::npos;
    else big_exponent = true;
    if (big_exponent) return fail(error("number out of range"));
    value = 0;
  } else if (ec != std::errc()) {
    return fail(error("invalid number"));
  }
  return json_reasons::describe_float(value);
}

// A scalar is consumed whole and therefore checked, but for a list or an object only the kind is
// answered and `pos_` stays on the bracket. A caller that wants to get past one needs
// skip_value().
Result<std::string> Cursor::describe_next() {
  const int c = peek_after_blanks();
  switch (c) {
    case -1: return fail(error("EOF while parsing a value"));
    case 'n':
      if (auto ok = read_literal("null"); !ok) return fail(ok.error());
      return std::string("null");
    case 't':
      if (auto ok = read_literal("true"); !ok) return fail(ok.error());
      return std::string("boolean `true`");
    case 'f':
      if (auto ok = read_literal("false"); !ok) return fail(ok.error());
      return std::string("boolean `false`");
    case '"': {
      auto text = read_string();
      if (!text) return fail(text.error());
      return json_reasons::describe_string(*text);
    }
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default:
      if (c == '-' || is_digit(c)) return read_number();
      return fail(peek_error("expected value"));
  }
}

// `depth` is the number of lists and objects already open around this value. Scalars go through
// describe_next() for its checks, and the description is thrown away.
Status Cursor::skip_value(int depth) {
  const int c = peek_after_blanks();
  if (c != '[' && c != '{') {
    auto scalar = describe_next();
    if (!scalar) return fail(scalar.error());
    return {};
  }
  // Bounds the recursion, and with it the stack used on deeply nested input. It comes after the
  // scalar case, so only opening another list or object counts against the limit.
  if (depth >= kMaxDepth) return fail(error("recursion limit exceeded"));
  ++pos_;
  const bool object = c == '{';
  const char close = object ? '}' : ']';
  bool first = true;
  for (;;) {
    int next = peek_after_blanks();
    if (next == -1) return fail(error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
    // This is where an empty list or object ends; one with elements ends at the close after its
    // last value.
    if (next == close) {
      if (!first) return fail(peek_error("trailing comma"));
      ++pos_;
      return {};
    }
    if (object) {
      if (next != '"') return fail(peek_error("key must be a string"));
      // The key is read only to check it and move past it. Keys are not compared, so a repeated
      // key inside a skipped object goes unnoticed here.
      auto key = read_string();
      if (!key) return fail(key.error());
      next = peek_after_blanks();
      if (next == -1) return fail(error("EOF while parsing an object"));
      if (next != ':') return fail(peek_error("expected `:`"));
      ++pos_;
    }
    // In [[1]] skipped from depth 0, the inner list is visited at depth 1 and the 1 at depth 2.
    if (auto ok = skip_value(depth + 1); !ok) return ok;
    next = peek_after_blanks();
    if (next == -1) return fail(error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
    if (next == close) {
      ++pos_;
      return {};
    }
    if (next != ',') return fail(peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
    ++pos_;
    // A close right after a comma is a trailing comma; checked at the top of the loop.
    first = false;
    // Looks past the comma so that [1,] is reported as a trailing comma; otherwise the next pass
    // would go on to the following element.
    next = peek_after_blanks();
    if (next == close) return fail(peek_error("trailing comma"));
  }
}

}  // namespace pellix::json_text
