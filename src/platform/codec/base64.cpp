/*
 * Converts bytes to Base64 text and back, three bytes against four symbols at a time through a
 * 24-bit accumulator. Both directions rest on one alphabet: encoding indexes it, decoding uses a
 * reverse table built from it at compile time. The work is done in the two functions that fill a
 * caller's buffer; the other two wrap them with a fresh one. Decoding stops at the first bad
 * symbol and reports its offset.
 */
#include "platform/codec/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace pellix {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  // Symbols stand for 0 to 63, so 0xFF can't be mistaken for one. '=' stays invalid too, which
  // catches padding in the wrong place.
  for (auto& v : values) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();

std::string bad_character(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == '=') return fmt::format("misplaced padding at offset {}", at);
  if (c >= 0x21 && c < 0x7F) return fmt::format("invalid character '{}' at offset {}", text[at], at);
  return fmt::format("invalid character 0x{:02x} at offset {}", c, at);
}

}  // namespace

void base64_encode_to(std::span<const std::uint8_t> bytes, std::string& out) {
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols. The writes below go
  // through a raw pointer and rely on this exact size.
  out.resize((bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // Left-aligned in the 24 bits so that the same shifts apply: 0x66 alone becomes 0x660000, which
  // gives symbols 25 and 32, "Zg==".
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  *o++ = kAlphabet[(v >> 18) & 63];
  *o++ = kAlphabet[(v >> 12) & 63];
  *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *o++ = '=';
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_to(bytes, out);
  return out;
}

Status base64_decode_to(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0)
    return fail(fmt::format("the length {} is not a multiple of 4", text.size()));
  if (text.empty()) return {};
  // Only the last quantum may hold padding: "xx==" or "xxx=".
  std::size_t pad = 0;
  // The length is at least 4 here, so the second-last index exists. For "====" pad is 2 and the
  // first '=' then fails as a symbol.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - pad;
  out.reserve(text.size() / 4 * 3);

  std::size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t d = kValues[static_cast<unsigned char>(text[i + k])];
      if (d == kInvalid) return fail(bad_character(text, i + k));
      v = (v << 6) | d;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (pad == 0) return {};

  // The last quantum: 4 - pad symbols, then the padding.
  std::uint32_t v = 0;
  const std::size_t symbols = 4 - pad;
  for (std::size_t k = 0; k < symbols; ++k) {
    const std::uint8_t d = kValues[static_cast<unsigned char>(text[i + k])];
    if (d == kInvalid) return fail(bad_character(text, i + k));
    v = (v << 6) | d;
  }
  const std::size_t last = i + symbols - 1;
  if (pad == 2) {
    // Two symbols hold 12 bits, 8 of them data: "Zg" gives 1632, whose low four bits are zero, and
    // 1632 >> 4 = 102. "Zh" gives 1633 and is refused.
    if ((v & 0x0F) != 0) return fail(fmt::format("non-zero unused bits in the symbol at offset {}", last));
    out.push_back(static_cast<std::uint8_t>(v >> 4));
  } else {
    if ((v & 0x03) != 0) return fail(fmt::format("non-zero unused bits in the symbol at offset {}", last));
    out.push_back(static_cast<std::uint8_t>(v >> 10));
    out.push_back(static_cast<std::uint8_t>(v >> 2));
  }
  return {};
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (auto s = base64_decode_to(text, out); !s) return fail(s.error());
  return out;
}

}  // namespace pellix
