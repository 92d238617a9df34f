#pragma once
// UTF-8 checks for texts that arrive as bytes (OSC strings, JSON text), and the encoder.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellix::utf8 {

// The code point that starts at text[pos], advancing pos past it; none (pos unchanged) for
// a byte that does not start a well-formed sequence: overlong forms, surrogates and values
// above U+10FFFF are not well-formed.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

bool valid(std::string_view text);

// Appends the UTF-8 form of the scalar value c.
void append(std::string& out, char32_t c);

// The control characters: C0 (U+0000..U+001F), DEL and C1 (U+0080..U+009F).
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// True for the Unicode scalar values: 0..0x10FFFF without the surrogates.
constexpr bool is_scalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

}  // namespace pellix::utf8
