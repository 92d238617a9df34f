#pragma once
// The reader messages that the record readers share: the found value of a type mismatch,
// missing and duplicate fields, wrong array lengths, and the " at line {} column {}" suffix
// of messages about JSON text.
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace pellix::json_reasons {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence" or "map".
std::string describe(const boost::json::value& value);
std::string describe_integer(std::string_view digits);
std::string describe_float(double value);
std::string describe_string(std::string_view text);

std::string invalid_type(std::string_view found, std::string_view expected);  // "invalid type: {}, expected {}"
std::string invalid_length(std::size_t count, std::string_view expected);     // "invalid length {}, expected {}"
std::string missing_field(std::string_view key);                              // "missing field `{}`"
std::string duplicate_field(std::string_view key);                            // "duplicate field `{}`"
std::string at_position(std::string_view message, std::size_t line, std::size_t column);

// A JSON string literal of `text`, escaped as JSON requires.
std::string quoted(std::string_view text);

}  // namespace pellix::json_reasons
