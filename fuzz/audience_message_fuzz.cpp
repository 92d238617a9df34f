// Any text is read without a crash, however deep its nesting; a layout state that was read
// is always written back.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "routing/audience_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = pellix::read_audience_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  if (const auto* layout = std::get_if<pellix::SetLayoutState>(&*message)) {
    (void)pellix::set_layout_state_text(layout->data);
    (void)pellix::app_state_payload_text(layout->data);
  }
  return 0;
}
