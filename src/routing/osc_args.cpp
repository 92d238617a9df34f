/*
 * Turns decoded OSC arguments into three forms: a readable text, JSON values and floats. Each form
 * has one function that switches on the argument's kind and, for an Array, calls itself again
 * through the list, so nesting is kept to any depth. The JSON form borrows the readable text for
 * the kinds it has no value of its own for, so a change to that text also changes the JSON. The
 * functions share no state and may be called in any order.
 */
#include "routing/osc_args.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "platform/codec/base64.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/text/shortest_digits.hpp"
#include "platform/text/utf8.hpp"

namespace pellix {

namespace json = boost::json;
using osc::Arg;
using osc::Kind;

// ---- float texts ----

namespace {

template <class F>
std::string float_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const ShortestDigits number = shortest_digits(value);
  std::string out;
  const F magnitude = std::fabs(value);
  // Zero is below 1e-4 too and is excluded by name, or it would get an exponent. The limits are
  // cast to F so that a float holding 1e-4 compares equal to its limit and stays in fixed form;
  // 1e16 itself already takes the exponent.
  if (magnitude != 0 && (magnitude >= static_cast<F>(1e16) || magnitude < static_cast<F>(1e-4))) {
    append_exponent(out, number);
  } else {
    append_fixed(out, number, true);
  }
  return out;
}

// ---- argument texts ----

bool needs_escape(char32_t c) {
  if (utf8::is_control(c)) return true;
  // Invisible format and separator characters.
  return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

void append_escaped_char(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\0': out += "\\0"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (needs_escape(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  utf8::append(out, c);
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The fallback relies on pos still standing at the bad byte when no character is returned; it
    // writes that byte, such as \xff, and moves on by one, so the loop always ends.
    if (auto c = utf8::next(text, pos)) {
      append_escaped_char(out, *c, '"');
    } else {
      // A byte outside any well-formed sequence (only in a message built in the program).
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
    }
  }
  out += '"';
}

// Declared ahead because append_arg and append_args call each other for nested arrays.
void append_args(std::string& out, std::span<const Arg> args);

void append_arg(std::string& out, const Arg& arg) {
  switch (arg.kind()) {
    case Kind::Int: out += fmt::format("Int({})", std::get<std::int32_t>(arg.value)); return;
    case Kind::Long: out += fmt::format("Long({})", std::get<std::int64_t>(arg.value)); return;
    case Kind::Float: out.append("Float(").append(float_text(std::get<float>(arg.value))).append(")"); return;
    case Kind::Double: out.append("Double(").append(float_text(std::get<double>(arg.value))).append(")"); return;
    case Kind::String:
      out += "String(";
      append_quoted(out, std::get<std::string>(arg.value));
      out += ')';
      return;
    case Kind::Blob: {
      out += "Blob([";
      const auto& blob = std::get<osc::Blob>(arg.value);
      for (std::size_t i = 0; i < blob.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{}", blob[i]);
      }
      out += "])";
      return;
    }
    case Kind::Time: {
      const auto& t = std::get<osc::TimeTag>(arg.value);
      out += fmt::format("Time(TimeTag {{ seconds: {}, fractional: {} }})", t.seconds, t.fractional);
      return;
    }
    case Kind::Char:
      out += "Char('";
      append_escaped_char(out, std::get<char32_t>(arg.value), '\'');
      out += "')";
      return;
    case Kind::Color: {
      const auto& c = std::get<osc::Rgba>(arg.value);
      out += fmt::format("Color(Rgba {{ red: {}, green: {}, blue: {}, alpha: {} }})", c.red, c.green, c.blue, c.alpha);
      return;
    }
    case Kind::Midi: {
      const auto& m = std::get<osc::MidiMessage>(arg.value);
      out += fmt::format("Midi(MidiMessage {{ port: {}, status: {}, data1: {}, data2: {} }})", m.port, m.status,
                         m.data1, m.data2);
      return;
    }
    case Kind::Bool: out += std::get<bool>(arg.value) ? "Bool(true)" : "Bool(false)"; return;
    case Kind::Array:
      // A plain append, so the brace stands single here, unlike in the fmt strings. An array
      // holding the integer 1 gives Array(ArgArray { content: [Int(1)] }).
      out += "Array(ArgArray { content: ";
      append_args(out, std::get<osc::ArgArray>(arg.value).content);
      out += " })";
      return;
    case Kind::Nil: out += "Nil"; return;
    case Kind::Inf: out += "Inf"; return;
  }
}

void append_args(std::string& out, std::span<const Arg> args) {
  out += '[';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ", ";
    append_arg(out, args[i]);
  }
  out += ']';
}

std::string single_arg_text(const Arg& arg) {
  std::string out;
  append_arg(out, arg);
  return out;
}

// ---- float conversion ----

// Whether a decimal text that overflows a float is large (true) or small (false).
bool overflows_upward(std::string_view text) {
  long long order = 0;  // decimal exponent of the first non-zero digit
  bool seen_digit = false;
  bool after_point = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      after_point = true;
    } else if (c >= '0' && c <= '9') {
      if (!seen_digit && c != '0') seen_digit = true;
      // Digits before the point raise the order and zeros right after it lower it: 123.4 ends at
      // 3, 0.001 at -2.
      if (seen_digit && !after_point) ++order;
      if (!seen_digit && after_point) --order;
    } else if (c == 'e' || c == 'E') {
      break;
    }
  }
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    // The cap keeps the exponent below 1000000, so a very long run of digits can't overflow it.
    // The subtraction assumes digits only, which holds because parse_float calls this after
    // from_chars has accepted the whole text.
    for (; i < text.size() && exponent < 100000; ++i) exponent = exponent * 10 + (text[i] - '0');
    if (minus) exponent = -exponent;
  }
  // A text outside the float range is far from 1, so the sign of the sum is enough: 1e39 gives 1 +
  // 39 = 40, large; 1e-50 gives 1 - 50 = -49, small.
  return seen_digit && order + exponent > 0;
}

// The decimal syntax: optional sign, digits with an optional point and fraction, an optional
// exponent, or inf/infinity/nan in any case. Anything else, blanks included, gives 0.
float parse_float(std::string_view text) {
  // std::from_chars takes no leading plus, so it is removed here. A second sign is refused, or +-1
  // would be read as -1.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0.0f;
  }
  // The parenthesis test keeps out the nan(...) form, which from_chars would accept.
  if (text.empty() || text.find('(') != std::string_view::npos) return 0.0f;
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checked before the range error, so trailing characters win: 1e99x gives 0, not an infinity.
  if (end != text.data() + text.size()) return 0.0f;
  // from_chars leaves value untouched here and doesn't say in which direction the range was left,
  // so the text itself decides. The sign is kept: -1e99 gives negative infinity and -1e-99
  // negative zero.
  if (ec == std::errc::result_out_of_range) {
    const bool negative = text.front() == '-';
    const float magnitude = overflows_upward(text) ? std::numeric_limits<float>::infinity() : 0.0f;
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc()) return 0.0f;
  return value;
}

// The first byte ends up highest. Each is widened before the shift, since a byte of 128 or more
// moved up 24 places would not fit a signed int.
std::uint32_t packed(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// JSON has no number for NaN or the infinities, so they become strings spelled as in float_text.
json::value special_or_number(double value) {
  if (std::isnan(value)) return json::string("NaN");
  if (std::isinf(value)) return json::string(value > 0 ? "inf" : "-inf");
  return json::value(value);
}

}  // namespace

float round_to_float(double value) {
  // Past the largest float and half its last unit the nearest float is an infinity; the
  // conversion itself is not defined there.
  constexpr double kOverflow = 0x1.ffffffp+127;
  // The limit itself counts as overflow: it lies exactly halfway, and ties go to the even
  // neighbour, here the infinity. NaN fails both comparisons and passes through the cast.
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::string osc_float_text(float value) { return float_text(value); }
std::string osc_float_text(double value) { return float_text(value); }

std::string osc_arg_debug(std::span<const Arg> args) {
  std::string out;
  append_args(out, args);
  return out;
}

// The address is copied as it is, without quotes or escapes; only the arguments are escaped. No
// arguments give the address, a blank and [].
std::string osc_message_text(const osc::Message& message) {
  std::string out = message.address;
  out += ' ';
  append_args(out, message.args);
  return out;
}

json::value osc_arg_to_json(const Arg& arg) {
  switch (arg.kind()) {
    case Kind::Int: return json::value(static_cast<std::int64_t>(std::get<std::int32_t>(arg.value)));
    case Kind::Long: return json::value(std::get<std::int64_t>(arg.value));
    case Kind::Float: return special_or_number(static_cast<double>(std::get<float>(arg.value)));
    case Kind::Double: return special_or_number(std::get<double>(arg.value));
    case Kind::String: return json::string(std::get<std::string>(arg.value));
    case Kind::Bool: return json::value(std::get<bool>(arg.value));
    case Kind::Array: return osc_args_to_json(std::get<osc::ArgArray>(arg.value).content);
    // Blob, Time, Char, Color, Midi, Nil and Inf go out as strings in the readable form, for
    // example "Nil" or "Char('a')".
    default: return json::string(single_arg_text(arg));
  }
}

json::array osc_args_to_json(std::span<const Arg> args) {
  json::array out;
  out.reserve(args.size());
  for (const Arg& arg : args) out.push_back(osc_arg_to_json(arg));
  return out;
}

// Gives every kind some number, so the argument count and the array shape never change. A float
// holds 24 significant bits, so larger integers are rounded: 16777217 becomes 16777216.
Arg osc_arg_to_float(const Arg& arg) {
  switch (arg.kind()) {
    case Kind::Int: return Arg{static_cast<float>(std::get<std::int32_t>(arg.value))};
    case Kind::Float: return arg;
    case Kind::String: return Arg{parse_float(std::get<std::string>(arg.value))};
    // A blob counts by its length, not its content: three bytes give 3.0.
    case Kind::Blob: return Arg{static_cast<float>(std::get<osc::Blob>(arg.value).size())};
    case Kind::Time: {
      const auto& t = std::get<osc::TimeTag>(arg.value);
      // The divisor is 2^32 - 1, as the conversion has always been done.
      return Arg{round_to_float(static_cast<double>(t.seconds) + static_cast<double>(t.fractional) / 4294967295.0)};
    }
    case Kind::Long: return Arg{static_cast<float>(std::get<std::int64_t>(arg.value))};
    case Kind::Double: return Arg{round_to_float(std::get<double>(arg.value))};
    case Kind::Char: return Arg{static_cast<float>(static_cast<std::uint32_t>(std::get<char32_t>(arg.value)))};
    case Kind::Color: {
      const auto& c = std::get<osc::Rgba>(arg.value);
      // Red 255 and alpha 255 with the rest 0 pack to 4278190335; floats are 256 apart there, so
      // the result is 4278190336.
      return Arg{static_cast<float>(packed(c.red, c.green, c.blue, c.alpha))};
    }
    case Kind::Midi: {
      const auto& m = std::get<osc::MidiMessage>(arg.value);
      return Arg{static_cast<float>(packed(m.port, m.status, m.data1, m.data2))};
    }
    case Kind::Bool: return Arg{std::get<bool>(arg.value) ? 1.0f : 0.0f};
    case Kind::Nil: return Arg{0.0f};
    // The Inf kind becomes 1.0, not a floating-point infinity.
    case Kind::Inf: return Arg{1.0f};
    case Kind::Array: {
      osc::ArgArray converted;
      const auto& content = std::get<osc::ArgArray>(arg.value).content;
      converted.content.reserve(content.size());
      for (const Arg& element : content) converted.content.push_back(osc_arg_to_float(element));
      return Arg{std::move(converted)};
    }
  }
  return arg;
}

// ---- the "incoming-osc" payload ----

std::string write_incoming_osc_payload(const IncomingOscPayload& payload) {
  json::object object;
  object.reserve(2);
  // Inserted before args because a Boost.JSON object keeps its insertion order.
  object.emplace("address", payload.address);
  object.emplace("args", payload.args);
  return json_write(object);
}

std::string incoming_osc_payload_text(const osc::Message& message) {
  json::object object;
  object.reserve(2);
  object.emplace("address", message.address);
  object.emplace("args", osc_args_to_json(message.args));
  return json_write(object);
}

}  // namespace pellix
