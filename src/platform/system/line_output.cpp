/*
 * Cuts each outgoing line to kLineChars, then escapes it, then queues it for its stream's writer.
 * The cut counts characters of the raw text, so escaping can still lengthen the result: each
 * escaped byte becomes four. Both steps decode with utf8::next and take a malformed byte as one
 * unit.
 */
#include "platform/system/line_output.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/system/line_writer.hpp"
#include "platform/text/utf8.hpp"

namespace pellix {

namespace {

void append_escaped_bytes(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (const char b : bytes) {
    // A plain char may be negative; the cast keeps both digit indexes within 0..15.
    const auto u = static_cast<unsigned char>(b);
    out.append("\\x").push_back(digits[u >> 4]);
    out.push_back(digits[u & 0x0F]);
  }
}

// Printable ASCII needs no look at the code points: the common line goes out as it is.
bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char b) {
    const auto u = static_cast<unsigned char>(b);
    return u >= 0x20 && u < 0x7F;
  });
}

std::string line_as_written(std::string_view line) {
  const LineQuote whole = quote_for_line(line, kLineChars);
  return whole.cut ? escaped_for_line(fmt::to_string(whole)) : escaped_for_line(line);
}

}  // namespace

std::string escaped_for_line(std::string_view line) {
  if (plain_ascii(line)) return std::string(line);
  std::string out;
  out.reserve(line.size() + 16);
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    const auto c = utf8::next(line, pos);
    if (!c) {
      append_escaped_bytes(out, line.substr(start, 1));
      pos = start + 1;
    } else if (utf8::is_control(*c)) {
      // U+0085 is two bytes in UTF-8 and comes out as \xc2\x85.
      append_escaped_bytes(out, line.substr(start, pos - start));
    } else {
      out.append(line.substr(start, pos - start));
    }
  }
  return out;
}

LineQuote quote_for_line(std::string_view text, std::size_t max_chars) {
  // A text has no more characters than bytes: one within the limit in bytes needs no count.
  if (text.size() <= max_chars) return {text, max_chars};
  std::size_t chars = 0;
  std::size_t cut_at = text.size();
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Marks where the first dropped character starts; the loop runs on only for the total. "abcde"
    // with a limit of 3 gives cut_at 3, chars 5.
    if (chars == max_chars) cut_at = pos;
    if (!utf8::next(text, pos)) ++pos;
    ++chars;
  }
  // Multi-byte text can exceed the limit in bytes only: four two-byte letters fit a limit of 5.
  if (chars <= max_chars) return {text, max_chars};
  return {text.substr(0, cut_at), max_chars, chars, true};
}

std::string cut_for_line(std::string_view text, std::size_t max_chars) {
  return fmt::to_string(quote_for_line(text, max_chars));
}

void print_line(std::string_view line) { queue_stdout_line(line_as_written(line)); }
void eprint_line(std::string_view line) { queue_stderr_line(line_as_written(line)); }

}  // namespace pellix
