// The text-kind JSON reader on arbitrary bytes: it never crashes, and whatever it accepts is
// written and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = pellix::parse_text(text);
  if (!value) {
    if (value.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string written = pellix::json_write(*value);
  auto again = pellix::parse_text(written);
  if (!again || pellix::json_write(*again) != written) std::abort();

  // A record read over the same text: refusals only, never a crash.
  (void)pellix::read_text<int>(text, [](pellix::TextIn& in) -> pellix::Result<int> {
    std::string name;
    auto st = pellix::read_record<pellix::TextIn>(
        in, "Sample",
        {{"name", true, [&](pellix::TextIn& v) { return pellix::assign(name, v.string()); }},
         {"list", false, [&](pellix::TextIn& v) { return v.sequence([](pellix::TextIn& e) { return e.integer<std::uint16_t>("u16").map([](auto) {}); }); }}});
    if (!st) return pellix::fail(st.error());
    return 1;
  });
  return 0;
}
