#pragma once
// A cursor over JSON text for record readers that stream: members are read in the order of
// the text, the first fault ends the reading, and every message carries the position of the
// last byte read (" at line {} column {}", the column counting bytes on that line). Syntax
// messages: "EOF while parsing a value", "EOF while parsing a string", "EOF while parsing an
// object", "EOF while parsing a list", "expected value", "expected ident", "expected `:`",
// "expected `,` or `}`", "expected `,` or `]`", "key must be a string", "trailing comma",
// "trailing characters", "invalid number", "invalid escape", "invalid unicode code point",
// "lone leading surrogate in hex escape", "unexpected end of hex escape",
// "control character (\u0000-\u001F) found while parsing a string", "recursion limit exceeded".
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace pellix::json_text {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // The message with the position of the last byte read, or of the next byte too (peeked).
  std::string error(std::string_view message) const { return positioned(message, pos_); }
  std::string peek_error(std::string_view message) const {
    return positioned(message, pos_ < text_.size() ? pos_ + 1 : pos_);
  }

  // Skips blanks and answers the next byte without reading it; -1 at the end.
  int peek_after_blanks();
  void advance() { ++pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // At a quotation mark: the string's decoded text.
  Result<std::string> read_string();
  // Any value, checked and dropped.
  Status skip_value(int depth = 0);
  // The text that a type mismatch names for the next value ("integer `5`", "sequence"...).
  // Scalars are read; an array or object is only peeked at.
  Result<std::string> describe_next();

  // After the last value: only blanks may follow.
  Status finish();

  static constexpr int kMaxDepth = 128;

 private:
  std::string positioned(std::string_view message, std::size_t end) const;
  Status read_literal(std::string_view word);
  // Reads a number; answers its mismatch text.
  Result<std::string> read_number();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace pellix::json_text
