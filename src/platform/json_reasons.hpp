#pragma once
// Reader reasons by the text of the found value, for readers that build their message from
// parts. They share the wording of platform/json_reader.hpp, which they call; new code reads
// through json_reader directly.
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace pellix::json_reasons {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence" or "map".
std::string describe(const boost::json::value& value);

std::string invalid_type(std::string_view found, std::string_view expected);  // "invalid type: {}, expected {}"
std::string invalid_length(std::size_t count, std::string_view expected);     // "invalid length {}, expected {}"
std::string missing_field(std::string_view key);                              // "missing field `{}`"
std::string duplicate_field(std::string_view key);                            // "duplicate field `{}`"

// `text` in double quotes, escaped as JSON escapes a string.
std::string quoted(std::string_view text);

}  // namespace pellix::json_reasons
