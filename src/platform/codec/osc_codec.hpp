#pragma once
// OSC 1.0 packets: an encoder into a caller's buffer and a decoder into a reusable message.
// The codec knows bytes only; it has no sockets.
//
// Wire rules kept by both directions: every field is big-endian and padded with zero bytes
// to a multiple of 4; a string ends with one NUL and its padding; the type tag string begins
// with ','. The decoder refuses anything else with a text that names the fault.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace pellix::osc {

struct TimeTag {
  std::uint32_t seconds = 0;
  std::uint32_t fractional = 0;
  bool operator==(const TimeTag&) const = default;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  bool operator==(const Rgba&) const = default;
};

struct MidiMessage {
  std::uint8_t port = 0;
  std::uint8_t status = 0;
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;
  bool operator==(const MidiMessage&) const = default;
};

struct Nil {
  bool operator==(const Nil&) const = default;
};

struct Inf {
  bool operator==(const Inf&) const = default;
};

using Blob = std::vector<std::uint8_t>;

struct Arg;

struct ArgArray {
  std::vector<Arg> content;
  bool operator==(const ArgArray&) const = default;
};

// The argument kinds, in the order of ArgValue's alternatives.
enum class Kind : std::uint8_t { Int, Float, String, Blob, Time, Long, Double, Char, Color, Midi, Bool, Array, Nil, Inf };

// One alternative per kind; a Char holds a Unicode scalar value.
using ArgValue = std::variant<std::int32_t, float, std::string, Blob, TimeTag, std::int64_t, double, char32_t, Rgba,
                              MidiMessage, bool, ArgArray, Nil, Inf>;

struct Arg {
  ArgValue value;
  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool operator==(const Arg&) const = default;
};

struct Message {
  std::string address;
  std::vector<Arg> args;
  bool operator==(const Message&) const = default;
};

enum class PacketKind : std::uint8_t { Message, Bundle };

// Arrays and bundles nested deeper than this are refused, so no packet can exhaust the stack
// of the decoder or of the code that walks a decoded message.
inline constexpr std::size_t kMaxNesting = 64;

// Encodes one message packet into out (its previous content is replaced, its capacity
// kept). Fails on a NUL inside the address or a String, a Char that is no Unicode scalar
// value, or a Blob too large for its 32-bit size.
Status encode(const Message& message, std::vector<std::uint8_t>& out);
Result<std::vector<std::uint8_t>> encode(const Message& message);

// Decodes one packet. A message is written into out, reusing its storage; a bundle is
// checked element by element and reported as PacketKind::Bundle, leaving out empty.
// Bytes after a complete message are ignored. Never reads outside packet.
Result<PacketKind> decode(std::span<const std::uint8_t> packet, Message& out);

}  // namespace pellix::osc
