#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). The decoder is strict: the length is a
// multiple of 4, padding is present and only at the end, no white space or other character,
// and the unused bits of the last symbol are zero, so every byte string has exactly one text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pellix {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Replaces out's content with the text of bytes, keeping its capacity.
void base64_encode_to(std::span<const std::uint8_t> bytes, std::string& out);

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// Replaces out's content with the decoded bytes, keeping its capacity; on failure out's
// content is unspecified.
Status base64_decode_to(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace pellix
