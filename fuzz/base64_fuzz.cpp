// Any text is decoded without a crash; an accepted text is the one canonical encoding of
// its bytes, and any bytes encode to a text that decodes back to them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/codec/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = pellix::base64_decode(text)) {
    if (pellix::base64_encode(*decoded) != text) std::abort();
  }
  const std::span<const std::uint8_t> bytes(data, size);
  auto back = pellix::base64_decode(pellix::base64_encode(bytes));
  if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
