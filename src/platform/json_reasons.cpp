#include "platform/json_reasons.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace pellix::json_reasons {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_integer(std::string_view digits) { return fmt::format("integer `{}`", digits); }

std::string describe_float(double value) {
  // Plain decimal digits (no exponent), with ".0" on an integral value: 1e3 reads 1000.0.
  if (!std::isfinite(value)) return fmt::format("floating point `{}`", value);
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : fmt::format("{}", value);
  if (text.find('.') == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

std::string describe_string(std::string_view text) { return "string " + quoted(text); }

std::string describe(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return fmt::format("boolean `{}`", value.get_bool());
    case boost::json::kind::int64: return describe_integer(std::to_string(value.get_int64()));
    case boost::json::kind::uint64: return describe_integer(std::to_string(value.get_uint64()));
    case boost::json::kind::double_: return describe_float(value.get_double());
    case boost::json::kind::string: return describe_string(value.get_string());
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "map";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string at_position(std::string_view message, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace pellix::json_reasons
