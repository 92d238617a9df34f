/*
 * Turns a Boost.JSON value into compact text by appending to one string. json_write_to walks the
 * value recursively and hands scalars to helpers that write at the end of the same buffer, so
 * nested values need no strings of their own. Doubles take their digits from shortest_digits and
 * just the layout is chosen here; json_write_double and json_double_text share that layout and
 * differ for values that are not finite.
 */
#include "platform/json/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "platform/text/shortest_digits.hpp"

namespace pellix {

namespace json = boost::json;

namespace {

template <class Int>
void write_integer(std::string& out, Int n) {
  // The longest 64-bit texts, such as -9223372036854775808, take 20 characters, so to_chars cannot
  // run out of room and ec is left unchecked.
  std::array<char, 24> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  out.append(buf.data(), end);
}

// The shortest round-trip digits of d (finite) laid out as a decimal with ".0" for whole
// values, switching to an exponent at 1e16 and below 1e-5.
void write_finite_double(std::string& out, double d) {
  const ShortestDigits number = shortest_digits(d);
  const int kk = number.exponent + 1;  // position of the decimal point after the first digit run
  // 1e15 gives kk 16 and stays a plain decimal, 1e16 gives 17 and takes the exponent form. At the
  // small end 1e-5 gives -4 and stays plain, 1e-6 gives -5 and does not.
  if (kk > -5 && kk <= 16) {
    append_fixed(out, number, true);
  } else {
    append_exponent(out, number);
  }
}

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

void json_write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  write_finite_double(out, d);
}

std::string json_double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  write_finite_double(out, d);
  return out;
}

void json_write_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // c is unsigned so that UTF-8 bytes from 0x80 up pass as they are; as negative chars they
    // would compare below 0x20 and be escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xf]};
        out.append(esc, sizeof esc);
      }
    }
  }
  // The tail after the last escaped byte, or the whole text when nothing needed escaping.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void json_write_to(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: out.append("null"); return;
    case json::kind::bool_: out.append(value.get_bool() ? "true" : "false"); return;
    case json::kind::int64: write_integer(out, value.get_int64()); return;
    case json::kind::uint64: write_integer(out, value.get_uint64()); return;
    case json::kind::double_: json_write_double(out, value.get_double()); return;
    case json::kind::string: json_write_string(out, value.get_string()); return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        json_write_to(out, element);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        json_write_string(out, member.key());
        out.push_back(':');
        json_write_to(out, member.value());
      }
      out.push_back('}');
      return;
    }
  }
}

std::string json_write(const json::value& value) {
  std::string out;
  out.reserve(64);
  json_write_to(out, value);
  return out;
}

}  // namespace pellix
