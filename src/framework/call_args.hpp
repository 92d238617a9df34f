#pragma once
// Reading a command's arguments by key. Every reader answers the dispatcher's exact error
// text on failure: "invalid args `{key}` for command `{command}`: {reason}", where the reason
// is the JSON reader's description of the mismatch (platform/json/json_reader.hpp: write a Reader
// with ValueIn and the reason builders), or "command {command} missing required key {key}"
// when a required key is absent. Keys a command does not read are ignored.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/ipc_call.hpp"
#include "platform/result.hpp"

namespace pellix::args {

// A value reader: turns one JSON value into T, or gives the reason it does not fit.
template <class T>
using Reader = std::function<Result<T>(const boost::json::value&)>;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);

// The value under key, or the missing-key error.
Result<const boost::json::value*> required(const IpcCall& call, std::string_view key);

template <class T>
Result<T> read(const IpcCall& call, std::string_view key, const Reader<T>& reader) {
  auto value = required(call, key);
  if (!value) return fail(value.error());
  auto decoded = reader(**value);
  if (!decoded) return fail(invalid_args(key, call.name, decoded.error()));
  return decoded;
}

// An optional argument: a missing key and null are both none.
template <class T>
Result<std::optional<T>> read_optional(const IpcCall& call, std::string_view key, const Reader<T>& reader) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->value().is_null()) return std::optional<T>{};
  auto decoded = reader(it->value());
  if (!decoded) return fail(invalid_args(key, call.name, decoded.error()));
  return std::optional<T>(std::move(*decoded));
}

// The readers of the dispatcher's type table, each giving the JSON reader's reason:
// text "a string", flag "a boolean", u64 "u64", u16 "u16", optional unsigned "usize",
// optional number "f64", text pairs "a sequence" of "a tuple of size 2".
Result<std::string> read_text(const boost::json::value& v);
Result<bool> read_flag(const boost::json::value& v);
Result<std::uint64_t> read_u64(const boost::json::value& v);
Result<std::uint16_t> read_u16(const boost::json::value& v);
Result<std::uint64_t> read_index(const boost::json::value& v);
Result<double> read_number(const boost::json::value& v);
Result<std::vector<std::pair<std::string, std::string>>> read_text_pairs(const boost::json::value& v);

Result<std::string> text(const IpcCall& call, std::string_view key);
Result<bool> flag(const IpcCall& call, std::string_view key);
Result<std::uint64_t> u64(const IpcCall& call, std::string_view key);
Result<std::uint16_t> u16(const IpcCall& call, std::string_view key);
Result<std::optional<std::uint64_t>> optional_unsigned(const IpcCall& call, std::string_view key);
Result<std::optional<double>> optional_number(const IpcCall& call, std::string_view key);
Result<std::vector<std::pair<std::string, std::string>>> text_pairs(const IpcCall& call, std::string_view key);

}  // namespace pellix::args
