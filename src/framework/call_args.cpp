/*
 * Turns the JSON arguments of a command into C++ values, one key at a time. The functions taking a
 * call find the key and pass its value to a matching read function, which knows nothing of key or
 * command and gives only a reason. The shared templates then wrap that reason with both names, so
 * error texts keep one form.
 */
#include "framework/call_args.hpp"

#include <fmt/format.h>

#include "platform/json/json_reader.hpp"

namespace pellix::args {

namespace json = boost::json;

// Key comes first here but command comes first in missing_key; all are string views, so swapped
// arguments would still compile.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// The pointer leads into call.args and is valid only as long as that is unchanged. A key holding
// null counts as present and is left to the reader to judge.
Result<const json::value*> required(const IpcCall& call, std::string_view key) {
  auto it = call.args.find(key);
  // The two texts nest: key `path` of command `save` gives "invalid args `path` for command
  // `save`: command save missing required key path".
  if (it == call.args.end()) return fail(invalid_args(key, call.name, missing_key(call.name, key)));
  return &it->value();
}

Result<std::string> read_text(const json::value& v) { return ValueIn(v).string(); }
Result<bool> read_flag(const json::value& v) { return ValueIn(v).boolean(); }
Result<std::uint64_t> read_u64(const json::value& v) { return integer_of<std::uint64_t>(v, "u64"); }
Result<std::uint16_t> read_u16(const json::value& v) { return integer_of<std::uint16_t>(v, "u16"); }
// A list index: the platform's word-sized unsigned integer.
Result<std::uint64_t> read_index(const json::value& v) { return integer_of<std::uint64_t>(v, "usize"); }
Result<double> read_number(const json::value& v) { return ValueIn(v).number(); }

// The input [["a","1"],["b","2"]] gives two pairs in that order, duplicates included. On an error
// the pairs gathered so far are dropped.
Result<std::vector<std::pair<std::string, std::string>>> read_text_pairs(const json::value& v) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto st = ValueIn(v).sequence([&](ValueIn& item) -> Status {
    std::pair<std::string, std::string> pair;
    auto read = item.tuple(2, "a tuple of size 2", [&](std::size_t i, ValueIn& text) {
      return assign(i == 0 ? pair.first : pair.second, text.string());
    });
    if (!read) return read;
    pairs.push_back(std::move(pair));
    return {};
  });
  if (!st) return fail(st.error());
  return pairs;
}

Result<std::string> text(const IpcCall& call, std::string_view key) { return read<std::string>(call, key, read_text); }
Result<bool> flag(const IpcCall& call, std::string_view key) { return read<bool>(call, key, read_flag); }
Result<std::uint64_t> u64(const IpcCall& call, std::string_view key) { return read<std::uint64_t>(call, key, read_u64); }
Result<std::uint16_t> u16(const IpcCall& call, std::string_view key) { return read<std::uint16_t>(call, key, read_u16); }

Result<std::optional<std::uint64_t>> optional_unsigned(const IpcCall& call, std::string_view key) {
  // Uses the index reader, so a mismatch is reported as "usize" rather than "u64".
  return read_optional<std::uint64_t>(call, key, read_index);
}

Result<std::optional<double>> optional_number(const IpcCall& call, std::string_view key) {
  return read_optional<double>(call, key, read_number);
}

Result<std::vector<std::pair<std::string, std::string>>> text_pairs(const IpcCall& call, std::string_view key) {
  return read<std::vector<std::pair<std::string, std::string>>>(call, key, read_text_pairs);
}

}  // namespace pellix::args
