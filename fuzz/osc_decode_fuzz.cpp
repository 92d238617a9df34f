// Any byte string is decoded without a crash or an over-read; a decoded message encodes
// again and decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/codec/osc_codec.hpp"
#include "routing/osc_args.hpp"

namespace {

bool same_bits(const pellix::osc::Message& a, const pellix::osc::Message& b) {
  std::vector<std::uint8_t> wa, wb;
  return pellix::osc::encode(a, wa).has_value() && pellix::osc::encode(b, wb).has_value() && wa == wb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pellix::osc::Message message;  // reused, as the hot path does
  auto kind = pellix::osc::decode(std::span<const std::uint8_t>(data, size), message);
  if (!kind || *kind != pellix::osc::PacketKind::Message) return 0;

  // The conversions walk the whole message, nested arrays included.
  (void)pellix::incoming_osc_payload_text(message);
  (void)pellix::osc_message_text(message);
  for (const auto& arg : message.args) (void)pellix::osc_arg_to_float(arg);

  std::vector<std::uint8_t> again;
  if (!pellix::osc::encode(message, again)) std::abort();
  pellix::osc::Message back;
  auto kind_back = pellix::osc::decode(again, back);
  // Compared by their bytes: a NaN argument is not equal to itself.
  if (!kind_back || !same_bits(message, back)) std::abort();
  return 0;
}
