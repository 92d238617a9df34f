/*
 * Turns token records into JSON and back, keeps one such record in the system's credential store,
 * and gets tokens out of text. Reading exists twice, over a parsed JSON value and straight over
 * text through a Cursor; both are driven by tables of fields, so a nested record goes through the
 * same machinery as its parent. Failures travel up as values, with context put in front by the
 * functions above. A token handed in directly is trimmed, decoded and checked for its permission
 * before it is saved as the JSON text that retrieval later parses.
 */
#include "tokens.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/credential_store.hpp"
#include "platform/json_reasons.hpp"
#include "platform/json_writer.hpp"
#include "platform/jwt.hpp"
#include "platform/regex.hpp"
#include "tokens_json_text.hpp"

namespace pellix {

namespace json = boost::json;
namespace reasons = json_reasons;
using json_text::Cursor;

// ---- writing ----

json::value token_payload_json(const TokenPayload& payload) {
  json::array permissions;
  for (const auto& p : payload.permissions) permissions.emplace_back(p);
  json::object out;
  out["id"] = payload.id;
  out["layoutId"] = payload.layoutId;
  out["permissions"] = std::move(permissions);
  return out;
}

json::value qe_token_user_json(const QeTokenUser& user) {
  json::object out;
  out["type"] = user.type;
  out["properties"] = token_payload_json(user.properties);
  return out;
}

json::value token_response_json(const TokenResponse& response) {
  json::object out;
  out["token"] = response.token;
  out["payload"] = qe_token_user_json(response.payload);
  // An absent socket URL is written as null under its key. The readers turn null and a missing key
  // alike into an empty optional, so the record comes back the same after a save and a read.
  if (response.socket_url) out["socket_url"] = *response.socket_url;
  else out["socket_url"] = nullptr;
  return out;
}

std::string write_token_response(const TokenResponse& response) { return json_write(token_response_json(response)); }

// ---- reading: the shared record machinery ----

namespace {

// One row of a record's table. The read step is a plain function pointer, so its lambdas can
// capture nothing and get the source and the record as arguments. The order of rows matters: it is
// the position of each field in the array form and the order in which missing fields are reported.
template <class Record, class Source>
struct Field {
  std::string_view key;
  bool required;
  Status (*read)(Source&, Record&);
};

struct RecordNames {
  std::string_view expecting;      // "struct TokenResponse"
  std::string_view with_elements;  // "struct TokenResponse with 3 elements"
};

// Accepts a record as an object or as an array with the fields by position. In an object, unknown
// keys are passed over. In an array every field must be there, so `socket_url`, optional in an
// object, has to be given at least as null: a TokenResponse array of two good elements fails with
// length 2.
template <class Record, std::size_t N>
Result<Record> read_record(const json::value& value, const RecordNames& names,
                           const Field<Record, const json::value>(&fields)[N]) {
  Record record{};
  if (const json::object* object = value.if_object()) {
    // The parsed object holds each key once; its members are visited in ascending byte
    // order of their keys.
    std::vector<const json::key_value_pair*> members;
    for (const auto& member : *object) members.push_back(&member);
    // The order decides which error is reported when several fields are bad: with a wrong `token`
    // and a wrong `payload`, the error is that of `payload`, which sorts first. Sorting pointers
    // leaves the parsed object as it was.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    bool seen[N] = {};
    for (const auto* member : members) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != member->key()) continue;
        seen[i] = true;
        if (auto ok = fields[i].read(member->value(), record); !ok) return fail(std::move(ok.error()));
      }
    }
    // Runs after the present members were read, so a bad value is reported ahead of a missing
    // field. Among missing ones the first in table order wins: `{}` read as a TokenResponse names
    // `token`.
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) return fail(reasons::missing_field(fields[i].key));
    return record;
  }
  if (const json::array* array = value.if_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      // The size is tested step by step, so a bad early element is reported before the array's
      // shortness: `[1]` as a TokenPayload fails on the number, `["a"]` on length 1.
      if (i >= array->size()) return fail(reasons::invalid_length(array->size(), names.with_elements));
      if (auto ok = fields[i].read((*array)[i], record); !ok) return fail(std::move(ok.error()));
    }
    if (array->size() > N) return fail(reasons::invalid_length(array->size(), "fewer elements in array"));
    return record;
  }
  return fail(reasons::invalid_type(reasons::describe(value), names.expecting));
}

Status value_string(const json::value& value, std::string& out) {
  if (!value.is_string()) return fail(reasons::invalid_type(reasons::describe(value), "a string"));
  out = std::string(value.get_string());
  return {};
}

Status value_string_list(const json::value& value, std::vector<std::string>& out) {
  if (!value.is_array()) return fail(reasons::invalid_type(reasons::describe(value), "a sequence"));
  out.clear();
  for (const auto& item : value.get_array()) {
    std::string text;
    if (auto ok = value_string(item, text); !ok) return ok;
    out.push_back(std::move(text));
  }
  return {};
}

// In the text, a record is read where it stands; the fields read their values in turn.
template <class Record, std::size_t N>
Result<Record> read_record(Cursor& cursor, const RecordNames& names, const Field<Record, Cursor>(&fields)[N]) {
  // Unlike the reader over a parsed value, this one takes fields in the order they stand in the
  // text, so it can notice a repeated key and stops at the first error it meets.
  Record record{};
  const int first = cursor.peek_after_blanks();
  if (first == '{') {
    cursor.advance();
    bool seen[N] = {};
    // A `}` at the top of the loop is met either in an empty object or straight after a comma;
    // this flag tells the two apart. `{}` goes on to the missing-field check, while `{"id":"a",}`
    // is a trailing comma.
    bool after_comma = false;
    for (;;) {
      int next = cursor.peek_after_blanks();
      if (next == -1) return fail(cursor.error("EOF while parsing an object"));
      if (next == '}') {
        if (after_comma) return fail(cursor.peek_error("trailing comma"));
        cursor.advance();
        break;
      }
      if (next != '"') return fail(cursor.peek_error("key must be a string"));
      auto key = cursor.read_string();
      if (!key) return fail(std::move(key.error()));
      // N stands for a key that is not in the table. Its value still has to be consumed with
      // skip_value, or the next look for `,` or `}` would land on it.
      std::size_t field = N;
      for (std::size_t i = 0; i < N; ++i)
        if (fields[i].key == *key) field = i;
      // Only keys from the table are checked for repeats; an unknown key may occur twice.
      if (field < N && seen[field]) return fail(cursor.error(reasons::duplicate_field(fields[field].key)));
      next = cursor.peek_after_blanks();
      if (next == -1) return fail(cursor.error("EOF while parsing an object"));
      if (next != ':') return fail(cursor.peek_error("expected `:`"));
      cursor.advance();
      if (field < N) {
        seen[field] = true;
        if (auto ok = fields[field].read(cursor, record); !ok) return fail(std::move(ok.error()));
      } else if (auto ok = cursor.skip_value(1); !ok) {
        return fail(std::move(ok.error()));
      }
      next = cursor.peek_after_blanks();
      if (next == -1) return fail(cursor.error("EOF while parsing an object"));
      if (next == '}') {
        cursor.advance();
        break;
      }
      if (next != ',') return fail(cursor.peek_error("expected `,` or `}`"));
      cursor.advance();
      after_comma = true;
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) return fail(cursor.error(reasons::missing_field(fields[i].key)));
    return record;
  }
  if (first == '[') {
    cursor.advance();
    // Each pass first looks for an early `]`, so `["a","b"]` read as a TokenPayload fails with
    // length 2, `i` being the number of elements read so far. From the second element on, a comma
    // is needed.
    for (std::size_t i = 0; i < N; ++i) {
      int next = cursor.peek_after_blanks();
      if (next == ']') {
        cursor.advance();
        return fail(cursor.error(reasons::invalid_length(i, names.with_elements)));
      }
      if (next == -1) return fail(cursor.error("EOF while parsing a list"));
      if (i > 0) {
        if (next != ',') return fail(cursor.peek_error("expected `,` or `]`"));
        cursor.advance();
        next = cursor.peek_after_blanks();
        if (next == ']') return fail(cursor.peek_error("trailing comma"));
        if (next == -1) return fail(cursor.error("EOF while parsing a value"));
      }
      if (auto ok = fields[i].read(cursor, record); !ok) return fail(std::move(ok.error()));
    }
    // The N fields are read, so only `]` is valid here. A further element is reported as trailing
    // characters, where the reader over a parsed value reports a length.
    const int next = cursor.peek_after_blanks();
    if (next == ']') {
      cursor.advance();
      return record;
    }
    if (next == -1) return fail(cursor.error("EOF while parsing a list"));
    if (next == ',') {
      cursor.advance();
      if (cursor.peek_after_blanks() == ']') return fail(cursor.peek_error("trailing comma"));
    }
    return fail(cursor.peek_error("trailing characters"));
  }
  auto found = cursor.describe_next();
  if (!found) return fail(std::move(found.error()));
  return fail(cursor.error(reasons::invalid_type(*found, names.expecting)));
}

Status text_string(Cursor& cursor, std::string& out) {
  if (cursor.peek_after_blanks() == '"') {
    auto text = cursor.read_string();
    if (!text) return fail(std::move(text.error()));
    out = std::move(*text);
    return {};
  }
  auto found = cursor.describe_next();
  if (!found) return fail(std::move(found.error()));
  return fail(cursor.error(reasons::invalid_type(*found, "a string")));
}

Status text_string_list(Cursor& cursor, std::vector<std::string>& out) {
  if (cursor.peek_after_blanks() != '[') {
    auto found = cursor.describe_next();
    if (!found) return fail(std::move(found.error()));
    return fail(cursor.error(reasons::invalid_type(*found, "a sequence")));
  }
  cursor.advance();
  out.clear();
  // `first` lets `[]` and `["a"]` pass without a comma, while each later item needs one. The `]`
  // test ahead of the comma ends the list; the one after the comma turns `["a",]` into an error.
  for (bool first = true;; first = false) {
    int next = cursor.peek_after_blanks();
    if (next == ']') {
      cursor.advance();
      return {};
    }
    if (next == -1) return fail(cursor.error("EOF while parsing a list"));
    if (!first) {
      if (next != ',') return fail(cursor.peek_error("expected `,` or `]`"));
      cursor.advance();
      next = cursor.peek_after_blanks();
      if (next == ']') return fail(cursor.peek_error("trailing comma"));
      if (next == -1) return fail(cursor.error("EOF while parsing a value"));
    }
    std::string item;
    if (auto ok = text_string(cursor, item); !ok) return ok;
    out.push_back(std::move(item));
  }
}

// The element counts in these texts are literal and have to agree with the number of rows in the
// field tables below, those of the text readers and of the value readers.
constexpr RecordNames kTokenPayloadNames{"struct TokenPayload", "struct TokenPayload with 3 elements"};
constexpr RecordNames kQeTokenUserNames{"struct QeTokenUser", "struct QeTokenUser with 2 elements"};
constexpr RecordNames kTokenResponseNames{"struct TokenResponse", "struct TokenResponse with 3 elements"};

// The table here and the one in read_token_payload have to list the same keys in the same order,
// or the text and value readers would accept different arrays. The same holds for the other two
// record types.
Result<TokenPayload> read_payload_at(Cursor& cursor) {
  static const Field<TokenPayload, Cursor> fields[] = {
      {"id", true, [](Cursor& c, TokenPayload& r) { return text_string(c, r.id); }},
      {"layoutId", true, [](Cursor& c, TokenPayload& r) { return text_string(c, r.layoutId); }},
      {"permissions", true, [](Cursor& c, TokenPayload& r) { return text_string_list(c, r.permissions); }},
  };
  return read_record(cursor, kTokenPayloadNames, fields);
}

Result<QeTokenUser> read_user_at(Cursor& cursor) {
  static const Field<QeTokenUser, Cursor> fields[] = {
      {"type", true, [](Cursor& c, QeTokenUser& r) { return text_string(c, r.type); }},
      {"properties", true,
       [](Cursor& c, QeTokenUser& r) -> Status {
         auto payload = read_payload_at(c);
         if (!payload) return fail(std::move(payload.error()));
         r.properties = std::move(*payload);
         return {};
       }},
  };
  return read_record(cursor, kQeTokenUserNames, fields);
}

Result<TokenResponse> read_response_at(Cursor& cursor) {
  static const Field<TokenResponse, Cursor> fields[] = {
      {"token", true, [](Cursor& c, TokenResponse& r) { return text_string(c, r.token); }},
      {"payload", true,
       [](Cursor& c, TokenResponse& r) -> Status {
         auto user = read_user_at(c);
         if (!user) return fail(std::move(user.error()));
         r.payload = std::move(*user);
         return {};
       }},
      {"socket_url", false,
       [](Cursor& c, TokenResponse& r) -> Status {
         // Null is told from a string by its first letter. describe_next is relied on to read past
         // the literal, and its description is dropped; an error from it ends the field.
         if (c.peek_after_blanks() == 'n') {
           auto null = c.describe_next();
           if (!null) return fail(std::move(null.error()));
           r.socket_url.reset();
           return {};
         }
         std::string url;
         if (auto ok = text_string(c, url); !ok) return ok;
         r.socket_url = std::move(url);
         return {};
       }},
  };
  return read_record(cursor, kTokenResponseNames, fields);
}

// Reads one record, then has finish() judge what is left of the text; an error there discards the
// record that was already read.
template <class Record>
Result<Record> read_whole(std::string_view text, Result<Record> (*read_at)(Cursor&)) {
  Cursor cursor(text);
  auto record = read_at(cursor);
  if (!record) return record;
  if (auto ok = cursor.finish(); !ok) return fail(std::move(ok.error()));
  return record;
}

}  // namespace

Result<TokenPayload> read_token_payload(const json::value& value) {
  static const Field<TokenPayload, const json::value> fields[] = {
      {"id", true, [](const json::value& v, TokenPayload& r) { return value_string(v, r.id); }},
      {"layoutId", true, [](const json::value& v, TokenPayload& r) { return value_string(v, r.layoutId); }},
      {"permissions", true,
       [](const json::value& v, TokenPayload& r) { return value_string_list(v, r.permissions); }},
  };
  return read_record(value, kTokenPayloadNames, fields);
}

Result<QeTokenUser> read_qe_token_user(const json::value& value) {
  static const Field<QeTokenUser, const json::value> fields[] = {
      {"type", true, [](const json::value& v, QeTokenUser& r) { return value_string(v, r.type); }},
      {"properties", true,
       [](const json::value& v, QeTokenUser& r) -> Status {
         auto payload = read_token_payload(v);
         if (!payload) return fail(std::move(payload.error()));
         r.properties = std::move(*payload);
         return {};
       }},
  };
  return read_record(value, kQeTokenUserNames, fields);
}

Result<TokenResponse> read_token_response(const json::value& value) {
  static const Field<TokenResponse, const json::value> fields[] = {
      {"token", true, [](const json::value& v, TokenResponse& r) { return value_string(v, r.token); }},
      {"payload", true,
       [](const json::value& v, TokenResponse& r) -> Status {
         auto user = read_qe_token_user(v);
         if (!user) return fail(std::move(user.error()));
         r.payload = std::move(*user);
         return {};
       }},
      {"socket_url", false,
       [](const json::value& v, TokenResponse& r) -> Status {
         if (v.is_null()) {
           r.socket_url.reset();
           return {};
         }
         std::string url;
         if (auto ok = value_string(v, url); !ok) return ok;
         r.socket_url = std::move(url);
         return {};
       }},
  };
  return read_record(value, kTokenResponseNames, fields);
}

Result<TokenResponse> read_token_response_text(std::string_view text) { return read_whole(text, read_response_at); }
Result<QeTokenUser> read_qe_token_user_text(std::string_view text) { return read_whole(text, read_user_at); }
Result<TokenPayload> read_token_payload_text(std::string_view text) { return read_whole(text, read_payload_at); }

// ---- the credential entry ----

namespace {

// The pair that names the entry. Save, retrieve and clear all open it with these, so a change to
// either would leave an entry stored earlier out of reach.
constexpr const char* kService = "NorvuPellix";
constexpr const char* kUser = "QeToken";

}  // namespace

Status save_qe_token(const TokenResponse& response) {
  auto entry = CredentialEntry::open(kService, kUser);
  if (!entry) return fail("Could not access credential storage: " + entry.error().description);
  // The writer cannot fail, so there is no serialisation error to report.
  const std::string text = write_token_response(response);
  if (auto written = entry->write(text); !written) return fail("Could not store token: " + written.error().description);
  return {};
}

// The prefixes tell the failing step apart: opening, reading or parsing. Only the JSON is read
// here; the token inside is not decoded, so its expiry is not looked at.
Result<TokenResponse> retrieve_qe_token() {
  auto entry = CredentialEntry::open(kService, kUser);
  if (!entry) return fail("Failed to retrieve token: Could not access credential storage: " + entry.error().description);
  auto stored = entry->read();
  if (!stored) return fail("Failed to retrieve token: Could not retrieve token: " + stored.error().description);
  auto response = read_token_response_text(*stored);
  if (!response) return fail("Failed to retrieve token: Failed to parse stored token: " + response.error());
  return response;
}

Status clear_qe_token() {
  auto entry = CredentialEntry::open(kService, kUser);
  if (!entry) return fail("Failed to clear token: Could not access credential storage: " + entry.error().description);
  auto removed = entry->remove();
  // An entry that does not exist counts as cleared, so clearing twice in a row succeeds.
  if (!removed && removed.error().kind != CredentialErrorKind::NoEntry)
    return fail("Failed to clear token: Could not clear token: " + removed.error().description);
  return {};
}

Status store_qe_token(const TokenResponse& response) {
  if (auto saved = save_qe_token(response); !saved) return fail("Failed to store token: " + saved.error());
  return {};
}

// ---- the token ----

Result<QeTokenUser> decode_qe_token(std::string_view token) {
  // The settings ask for the expiry to be validated with 60 seconds of leeway, but do not require
  // a token to have one; decode_session_token does. A payload that read_qe_token_user_text cannot
  // read fails the decoding too.
  JwtSettings settings;
  settings.validate_exp = true;
  settings.leeway_seconds = 60;
  settings.require_exp = false;
  settings.reject_audience = true;
  auto user = jwt_decode_payload(token, settings, read_qe_token_user_text);
  if (!user) return fail("JWT decode error: " + user.error());
  return user;
}

bool has_required_permission(const QeTokenUser& user) {
  const auto& permissions = user.properties.permissions;
  return std::find(permissions.begin(), permissions.end(), kRequiredPermission) != permissions.end();
}

// Looks for `token`, an optional quote, a colon, a quote and then three runs of letters, digits,
// `_` or `-` joined by dots: `"token": "aa.bb.cc"` gives `aa.bb.cc`. The opening quote is required
// and the closing one is not. Nothing anchors the front, so a key like `access_token` matches as
// well. The result is a copy and outlives `text`.
Result<std::string> extract_token(std::string_view text) {
  // Compiled once; RE2 matches from several threads at once.
  static const Result<Regex> pattern = Regex::compile(
      R"(token["']?\s*:\s*["']([A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)["']?)");
  if (!pattern) return fail("Regex error: " + pattern.error());
  auto match = pattern->find(text);
  if (!match) return fail("Token not found");
  auto token = match->group(1);
  if (!token) return fail("Token capture group not found");
  return std::string(*token);
}

namespace {

// Length of the Unicode white-space character at the start (or end) of `text`, or 0.
std::size_t leading_space(std::string_view text) {
  // An empty text gives 0, which also ends the loops in trim_unicode_space when the text was all
  // white space.
  if (text.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(text[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (text.starts_with("\xC2\x85") || text.starts_with("\xC2\xA0")) return 2;
  static constexpr std::string_view three_byte[] = {
      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto space : three_byte)
    if (text.starts_with(space)) return 3;
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  // Tries the last one, two and three bytes as a white-space character. The length must match
  // exactly, since leading_space also answers for a shorter one at the front of the tail: for `a
  // b` the last two bytes are a space and `b`, which gives 1, not 2, so nothing is cut.
  for (std::size_t length : {1u, 2u, 3u}) {
    if (text.size() < length) break;
    const std::string_view tail = text.substr(text.size() - length);
    if (leading_space(tail) == length) return length;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace

// Nothing is written unless the token decodes and has the required permission. The trimmed form is
// what gets decoded, stored and returned. A failed save fails the whole call, even though the
// token itself was accepted.
Result<TokenResponse> parse_token_direct(std::string_view token) {
  const std::string_view trimmed = trim_unicode_space(token);
  auto user = decode_qe_token(trimmed);
  if (!user) return fail("Invalid token format: " + user.error());
  if (!has_required_permission(*user)) return fail(std::string(kMissingPermission));
  // The permission check has to come before this line, which moves the user out. A bare token
  // brings no socket URL, so that stays empty.
  TokenResponse response{std::string(trimmed), std::move(*user), std::nullopt};
  if (auto saved = save_qe_token(response); !saved) return fail("Failed to store token: " + saved.error());
  return response;
}

}  // namespace pellix
