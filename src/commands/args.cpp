/*
 * Reads typed arguments out of a command call's JSON object. Each public reader pairs a key lookup
 * with a value reader that knows only the value and gives a bare reason; invalid_args then wraps
 * that reason with the key and the command's name. The optional readers look the key up
 * themselves, because for them an absent key or a null is an empty result and not an error.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace pellix::args {

namespace json = boost::json;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// The pointer leads into call.args, so it holds only while that object lives unchanged. A key that
// is present with null counts as found; a missing "url" for "open" gives "invalid args `url` for
// command `open`: command open missing required key url".
Result<const json::value*> required(const IpcCall& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) return fail(invalid_args(key, call.name, missing_key(call.name, key)));
  return &it->value();
}

// Placeholder readers; the exact reasons of the JSON reader come with the JSON layer.
Result<std::string> read_text(const json::value& v) {
  if (!v.is_string()) return fail("invalid type, expected a string");
  return std::string(v.get_string());
}

Result<bool> read_flag(const json::value& v) {
  if (!v.is_bool()) return fail("invalid type, expected a boolean");
  return v.get_bool();
}

// Boost.JSON keeps an integer as signed when it fits and as unsigned above that, so both kinds are
// taken. A number stored as a double is refused, even 5.0.
Result<std::uint64_t> read_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return fail("invalid value, expected u64");
}

Result<std::uint16_t> read_u16(const json::value& v) {
  auto n = read_u64(v);
  // 65535 passes; 65536, -1 and a text all give this one reason.
  if (!n || *n > 65535) return fail("invalid value, expected u16");
  return static_cast<std::uint16_t>(*n);
}

// Takes [["a","1"],["b","2"]]. Order and repeated first texts are kept, an empty array gives no
// pairs, and one bad item refuses the whole list.
Result<std::vector<std::pair<std::string, std::string>>> read_text_pairs(const json::value& v) {
  if (!v.is_array()) return fail("invalid type, expected a sequence");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& item : v.get_array()) {
    if (!item.is_array() || item.get_array().size() != 2 || !item.get_array()[0].is_string() ||
        !item.get_array()[1].is_string())
      return fail("invalid type, expected a tuple of size 2");
    pairs.emplace_back(std::string(item.get_array()[0].get_string()), std::string(item.get_array()[1].get_string()));
  }
  return pairs;
}

Result<std::string> text(const IpcCall& call, std::string_view key) { return read<std::string>(call, key, read_text); }
Result<bool> flag(const IpcCall& call, std::string_view key) { return read<bool>(call, key, read_flag); }
Result<std::uint64_t> u64(const IpcCall& call, std::string_view key) { return read<std::uint64_t>(call, key, read_u64); }
Result<std::uint16_t> u16(const IpcCall& call, std::string_view key) { return read<std::uint16_t>(call, key, read_u16); }

// A value of the wrong type is still an error, so a bad argument is not mistaken for an absent
// one.
Result<std::optional<std::uint64_t>> optional_unsigned(const IpcCall& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->value().is_null()) return std::optional<std::uint64_t>{};
  auto n = read_u64(it->value());
  if (!n) return fail(invalid_args(key, call.name, n.error()));
  return std::optional<std::uint64_t>(*n);
}

Result<std::optional<double>> optional_number(const IpcCall& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->value().is_null()) return std::optional<double>{};
  const json::value& v = it->value();
  if (!v.is_number()) return fail(invalid_args(key, call.name, "invalid type, expected f64"));
  // Integers are taken too and converted, so those beyond 2^53 may be rounded.
  return std::optional<double>(v.to_number<double>());
}

Result<std::vector<std::pair<std::string, std::string>>> text_pairs(const IpcCall& call, std::string_view key) {
  return read<std::vector<std::pair<std::string, std::string>>>(call, key, read_text_pairs);
}

}  // namespace pellix::args
