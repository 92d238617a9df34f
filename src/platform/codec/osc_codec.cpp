/*
 * Turns an OSC message into its binary packet and back. Encoding walks the arguments twice, first
 * for the type tags and then for the values, so both walks must visit them in the same order.
 * Decoding reads the whole tag string first and then lets each tag pull its value from a cursor
 * over the packet. A bundle is only checked: its elements are read one after another into a
 * scratch message and dropped, and the caller gets the packet kind with an empty message. Numbers
 * are big-endian, and parts of variable length are padded to a multiple of four bytes.
 */
#include "platform/codec/osc_codec.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace pellix::osc {

namespace {

// The length is given because the tag holds a NUL, at which a plain literal would be cut off.
constexpr std::string_view kBundleTag{"#bundle\0", 8};

// Rounds up to a multiple of four: 5 becomes 8, 8 stays 8.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// ---- encoding ----

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void u32(std::uint32_t v) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), bytes, bytes + 4);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void bytes(const std::uint8_t* data, std::size_t n) { out_.insert(out_.end(), data, data + n); }
  // Pads by the size of the whole buffer, not of the last part. This works because encode() starts
  // from an empty buffer and each part ends on a multiple of four.
  void pad() { out_.resize(padded(out_.size()), 0); }
  void byte(std::uint8_t b) { out_.push_back(b); }

  // A string with its NUL and padding.
  Status string(std::string_view s, std::string_view what) {
    // A NUL inside would end the string early for the reader and shift what follows.
    if (s.find('\0') != std::string_view::npos) return fail(fmt::format("{} contains a NUL byte", what));
    bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    byte(0);
    pad();
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Writes one tag per argument, with an array's own tags between brackets. depth is the number of
// arrays around args, 0 at the top.
Status write_tags(Writer& w, const std::vector<Arg>& args, std::size_t depth) {
  for (const Arg& arg : args) {
    switch (arg.kind()) {
      case Kind::Int: w.byte('i'); break;
      case Kind::Float: w.byte('f'); break;
      case Kind::String: w.byte('s'); break;
      case Kind::Blob: w.byte('b'); break;
      case Kind::Time: w.byte('t'); break;
      case Kind::Long: w.byte('h'); break;
      case Kind::Double: w.byte('d'); break;
      case Kind::Char: w.byte('c'); break;
      case Kind::Color: w.byte('r'); break;
      case Kind::Midi: w.byte('m'); break;
      case Kind::Bool: w.byte(std::get<bool>(arg.value) ? 'T' : 'F'); break;
      case Kind::Nil: w.byte('N'); break;
      case Kind::Inf: w.byte('I'); break;
      case Kind::Array: {
        if (depth + 1 > kMaxNesting) return fail(fmt::format("arrays are nested deeper than {} levels", kMaxNesting));
        w.byte('[');
        if (auto s = write_tags(w, std::get<ArgArray>(arg.value).content, depth + 1); !s) return s;
        w.byte(']');
        break;
      }
    }
  }
  return {};
}

// Appends the data in tag order. It has no depth test of its own: encode() runs write_tags()
// first, and that has already refused arrays nested too deeply.
Status write_values(Writer& w, const std::vector<Arg>& args) {
  for (const Arg& arg : args) {
    switch (arg.kind()) {
      case Kind::Int: w.u32(static_cast<std::uint32_t>(std::get<std::int32_t>(arg.value))); break;
      case Kind::Float: w.u32(std::bit_cast<std::uint32_t>(std::get<float>(arg.value))); break;
      case Kind::String:
        if (auto s = w.string(std::get<std::string>(arg.value), "a String argument"); !s) return s;
        break;
      case Kind::Blob: {
        const Blob& blob = std::get<Blob>(arg.value);
        if (blob.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
          return fail(fmt::format("a Blob of {} bytes is too large for its 32-bit size", blob.size()));
        // The size leaves out the padding: a blob of 5 bytes writes the number 5, then its bytes
        // and 3 zeros, 12 bytes in all.
        w.u32(static_cast<std::uint32_t>(blob.size()));
        w.bytes(blob.data(), blob.size());
        w.pad();
        break;
      }
      case Kind::Time: {
        const TimeTag& t = std::get<TimeTag>(arg.value);
        w.u32(t.seconds);
        w.u32(t.fractional);
        break;
      }
      case Kind::Long: w.u64(static_cast<std::uint64_t>(std::get<std::int64_t>(arg.value))); break;
      case Kind::Double: w.u64(std::bit_cast<std::uint64_t>(std::get<double>(arg.value))); break;
      case Kind::Char: {
        const char32_t c = std::get<char32_t>(arg.value);
        if (!utf8::is_scalar(c))
          return fail(fmt::format("a Char of U+{:04X} is not a Unicode scalar value", static_cast<std::uint32_t>(c)));
        w.u32(static_cast<std::uint32_t>(c));
        break;
      }
      case Kind::Color: {
        const Rgba& c = std::get<Rgba>(arg.value);
        const std::uint8_t b[4] = {c.red, c.green, c.blue, c.alpha};
        w.bytes(b, 4);
        break;
      }
      case Kind::Midi: {
        const MidiMessage& m = std::get<MidiMessage>(arg.value);
        const std::uint8_t b[4] = {m.port, m.status, m.data1, m.data2};
        w.bytes(b, 4);
        break;
      }
      // Brackets exist only among the tags, so the elements' data follows without any mark or
      // count.
      case Kind::Array:
        if (auto s = write_values(w, std::get<ArgArray>(arg.value).content); !s) return s;
        break;
      case Kind::Bool:
      case Kind::Nil:
      case Kind::Inf: break;
    }
  }
  return {};
}

// ---- decoding ----

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }
  std::uint8_t peek() const { return data_[pos_]; }

  // A NUL-terminated string with its zero padding; what names it in errors.
  Result<std::string_view> string(std::string_view what) {
    const std::size_t start = pos_;
    const auto* begin = data_.data() + start;
    const void* nul = std::memchr(begin, 0, data_.size() - start);
    if (nul == nullptr) return fail(fmt::format("{} at offset {} has no terminating NUL byte", what, start));
    const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - begin);
    const std::size_t end = start + padded(length + 1);
    if (end > data_.size()) return fail(fmt::format("{} at offset {} lacks its padding", what, start));
    for (std::size_t i = start + length + 1; i < end; ++i)
      if (data_[i] != 0) return fail(fmt::format("{} at offset {} has a non-zero padding byte", what, start));
    std::string_view text(reinterpret_cast<const char*>(begin), length);
    if (!utf8::valid(text)) return fail(fmt::format("{} at offset {} is not valid UTF-8", what, start));
    // The cursor moves only once all checks have passed. The text returned is a view into the
    // packet and lives no longer than the packet's bytes.
    pos_ = end;
    return text;
  }

  bool has(std::size_t n) const { return left() >= n; }

  // Does not test the bounds: callers ask has() first.
  std::uint32_t u32() {
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  std::uint64_t u64() {
    // Read in a statement of its own because the order in which | evaluates its operands is not
    // fixed, and the high half comes first.
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  const std::uint8_t* take(std::size_t n) {
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The fixed size of a tag's data; 0 for the tags without data.
std::size_t fixed_size(char tag) {
  switch (tag) {
    case 'i': case 'f': case 'c': case 'r': case 'm': return 4;
    case 't': case 'h': case 'd': return 8;
    // Strings and blobs land here too: their size depends on the data, so read_value() checks them
    // in their own cases.
    default: return 0;
  }
}

std::string tag_text(char tag) {
  const auto byte = static_cast<unsigned char>(tag);
  if (byte >= 0x21 && byte < 0x7F) return fmt::format("'{}'", tag);
  return fmt::format("0x{:02x}", byte);
}

Result<Arg> read_value(Reader& r, char tag, std::size_t index) {
  // One test here covers the fixed-size tags, so their cases below can read without asking has()
  // again.
  if (const std::size_t n = fixed_size(tag); n != 0 && !r.has(n))
    return fail(fmt::format("argument {} (type tag {}) at offset {} is truncated", index, tag_text(tag), r.pos()));
  switch (tag) {
    case 'i': return Arg{static_cast<std::int32_t>(r.u32())};
    case 'f': return Arg{std::bit_cast<float>(r.u32())};
    case 'h': return Arg{static_cast<std::int64_t>(r.u64())};
    case 'd': return Arg{std::bit_cast<double>(r.u64())};
    case 't': {
      TimeTag t;
      t.seconds = r.u32();
      t.fractional = r.u32();
      return Arg{t};
    }
    case 'c': {
      const std::size_t at = r.pos();
      const auto c = static_cast<char32_t>(r.u32());
      if (!utf8::is_scalar(c))
        return fail(fmt::format("argument {} (Char) at offset {} is not a Unicode scalar value", index, at));
      return Arg{c};
    }
    case 'r': {
      const std::uint8_t* p = r.take(4);
      return Arg{Rgba{p[0], p[1], p[2], p[3]}};
    }
    case 'm': {
      const std::uint8_t* p = r.take(4);
      return Arg{MidiMessage{p[0], p[1], p[2], p[3]}};
    }
    case 's': {
      auto text = r.string(fmt::format("argument {} (String)", index));
      if (!text) return fail(text.error());
      return Arg{std::string(*text)};
    }
    case 'b': {
      const std::size_t at = r.pos();
      if (!r.has(4)) return fail(fmt::format("argument {} (Blob) at offset {} is truncated", index, at));
      const std::uint32_t size = r.u32();
      // left() no longer counts the 4 size bytes. A size of 5 needs 8 bytes here, so a blob whose
      // data is complete but whose padding is cut off is refused too.
      if (size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) || padded(size) > r.left())
        return fail(fmt::format("argument {} (Blob) at offset {} is truncated", index, at));
      const std::uint8_t* p = r.take(padded(size));
      for (std::size_t i = size; i < padded(size); ++i)
        if (p[i] != 0) return fail(fmt::format("argument {} (Blob) at offset {} has a non-zero padding byte", index, at));
      return Arg{Blob(p, p + size)};
    }
    case 'T': return Arg{true};
    case 'F': return Arg{false};
    case 'N': return Arg{Nil{}};
    case 'I': return Arg{Inf{}};
    default: return fail(fmt::format("unknown type tag {} for argument {}", tag_text(tag), index));
  }
}

Status read_message(Reader& r, Message& out) {
  out.address.clear();
  out.args.clear();
  // peek() needs a byte here: decode() refuses an empty packet and check_bundle() an element of
  // size 0.
  if (r.peek() != '/') return fail("packet begins with neither '/' nor \"#bundle\"");
  auto address = r.string("the address");
  if (!address) return fail(address.error());
  out.address.assign(*address);
  if (r.at_end()) return fail("the type tag string is missing");
  if (r.peek() != ',') return fail(fmt::format("the type tag string at offset {} does not begin with ','", r.pos()));
  auto tags = r.string("the type tag string");
  if (!tags) return fail(tags.error());

  // The arrays being filled, outermost first; only the innermost grows, so the pointers
  // into the outer ones stay valid.
  std::vector<Arg>* open[kMaxNesting + 1];
  std::size_t depth = 0;
  open[0] = &out.args;
  // Counts the values across all nesting levels, brackets left out: in ",i[f]s" the s is argument
  // 2.
  std::size_t index = 0;
  for (std::size_t i = 1; i < tags->size(); ++i) {
    const char tag = (*tags)[i];
    if (tag == '[') {
      // Keeps depth + 1 within open, which has kMaxNesting + 1 entries.
      if (depth + 1 > kMaxNesting) return fail(fmt::format("arrays are nested deeper than {} levels", kMaxNesting));
      open[depth]->push_back(Arg{ArgArray{}});
      // Taken anew at each '[': once an array is closed, the list around it may grow and move it,
      // which leaves the old pointer at this level stale. For ",[i]" the value goes to open[1],
      // and after ']' depth 0 leads back to out.args.
      open[depth + 1] = &std::get<ArgArray>(open[depth]->back().value).content;
      ++depth;
      continue;
    }
    if (tag == ']') {
      // Without this test depth, being unsigned, would wrap around and index far outside open.
      if (depth == 0) return fail(fmt::format("the type tag ']' at position {} closes no array", i));
      --depth;
      continue;
    }
    auto arg = read_value(r, tag, index++);
    if (!arg) return fail(arg.error());
    open[depth]->push_back(std::move(*arg));
  }
  if (depth != 0) return fail("the type tag string leaves an array open");
  return {};
}

Status check_bundle(std::span<const std::uint8_t> data, std::size_t depth, Message& scratch);

Status check_element(std::span<const std::uint8_t> element, std::size_t depth, Message& scratch) {
  // An element shorter than 8 bytes can't be a bundle; it goes to read_message(), which refuses
  // one that starts with '#'.
  if (element.size() >= kBundleTag.size() &&
      std::memcmp(element.data(), kBundleTag.data(), kBundleTag.size()) == 0)
    return check_bundle(element, depth + 1, scratch);
  Reader r(element);
  return read_message(r, scratch);
}

// depth counts the bundles around this one, 0 for the packet itself. The scratch message is
// cleared and refilled by each message element, so its buffers are reused.
Status check_bundle(std::span<const std::uint8_t> data, std::size_t depth, Message& scratch) {
  if (depth > kMaxNesting) return fail(fmt::format("bundles are nested deeper than {} levels", kMaxNesting));
  // 8 bytes of tag and 8 of time tag. The time isn't interpreted, and a bundle of just these 16
  // bytes passes as empty.
  if (data.size() < 16) return fail("the bundle ends inside its time tag");
  std::size_t pos = 16;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return fail(fmt::format("the bundle element size at offset {} is truncated", pos));
    const std::uint32_t size = (std::uint32_t{data[pos]} << 24) | (std::uint32_t{data[pos + 1]} << 16) |
                               (std::uint32_t{data[pos + 2]} << 8) | data[pos + 3];
    pos += 4;
    // A multiple of four keeps the next size field aligned. Comparing with the bytes left, rather
    // than adding size to pos, can't overflow.
    if (size == 0 || size % 4 != 0 || size > data.size() - pos)
      return fail(fmt::format("the bundle element at offset {} has an invalid size of {} bytes", pos - 4, size));
    if (auto s = check_element(data.subspan(pos, size), depth, scratch); !s)
      return fail(fmt::format("bundle element at offset {}: {}", pos, s.error()));
    pos += size;
  }
  return {};
}

}  // namespace

// Writes address, tags and values in that order: "/a" with an Int of 1 becomes "/a" plus two NULs,
// ",i" plus two NULs and 00 00 00 01, 12 bytes. On failure out keeps what was written so far.
Status encode(const Message& message, std::vector<std::uint8_t>& out) {
  out.clear();
  Writer w(out);
  if (auto s = w.string(message.address, "the address"); !s) return s;
  w.byte(',');
  if (auto s = write_tags(w, message.args, 0); !s) return s;
  w.byte(0);
  w.pad();
  return write_values(w, message.args);
}

Result<std::vector<std::uint8_t>> encode(const Message& message) {
  std::vector<std::uint8_t> out;
  if (auto s = encode(message, out); !s) return fail(s.error());
  return out;
}

Result<PacketKind> decode(std::span<const std::uint8_t> packet, Message& out) {
  out.address.clear();
  out.args.clear();
  if (packet.empty()) return fail("the packet is empty");
  if (packet[0] == '#') {
    if (packet.size() < kBundleTag.size() || std::memcmp(packet.data(), kBundleTag.data(), kBundleTag.size()) != 0)
      return fail("packet begins with neither '/' nor \"#bundle\"");
    Message scratch;
    if (auto s = check_bundle(packet, 0, scratch); !s) return fail(s.error());
    return PacketKind::Bundle;
  }
  Reader r(packet);
  // A message that fails midway may have filled the address and some arguments, so they are
  // cleared again.
  if (auto s = read_message(r, out); !s) {
    out.address.clear();
    out.args.clear();
    return fail(s.error());
  }
  return PacketKind::Message;
}

}  // namespace pellix::osc
