/*
 * Trims Unicode white space from both ends of UTF-8 text by measuring one character at a time and
 * shortening the view. Nothing is copied, so the result points into the caller's text; text made
 * up of white space alone ends up empty.
 */
#include "platform/text/unicode_space.hpp"

#include <cstddef>

namespace pellix {

namespace {

// Length of the Unicode white-space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(text[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (text.starts_with("\xC2\x85") || text.starts_with("\xC2\xA0")) return 2;
  static constexpr std::string_view three_byte[] = {
      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto space : three_byte)
    if (text.starts_with(space)) return 3;
  return 0;
}

// UTF-8 is matched from the front, so tails of one, two and three bytes are each tried as a whole
// character. The match must fill the tail: in " x" the two-byte tail starts with a space of length
// 1, which does not count.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t length : {1u, 2u, 3u}) {
    if (text.size() < length) break;
    const std::string_view tail = text.substr(text.size() - length);
    if (leading_space(tail) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace pellix
