/*
 * Forwards to the json_reader functions of the enclosing namespace to keep one wording;
 * invalid_type formats its own text because its found part arrives already described.
 */
#include "platform/json_reasons.hpp"

#include <fmt/format.h>

#include "platform/json_reader.hpp"

namespace pellix::json_reasons {

std::string describe(const boost::json::value& value) { return unexpected_text(value); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t count, std::string_view expected) {
  // Without pellix:: the name would find this very function and recurse without end.
  return pellix::invalid_length(count, expected);
}
std::string missing_field(std::string_view key) { return pellix::missing_field(key); }
std::string duplicate_field(std::string_view key) { return pellix::duplicate_field(key); }

std::string quoted(std::string_view text) {
  // The found-value text of a string is `string "..."` with the text quoted and escaped.
  const std::string described = unexpected_text(boost::json::value(boost::json::string_view(text.data(), text.size())));
  // Cuts the 7 characters before the opening quote, which stays.
  return described.substr(std::string_view("string ").size());
}

}  // namespace pellix::json_reasons
