#pragma once
// Regular expressions over RE2: leftmost-first, linear time, UTF-8 text. "\s", "\w" and "\d"
// (and their negations) are read as Unicode classes, not RE2's ASCII ones, so a
// non-breaking space counts as white space and "é" as a word character.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace re2 {
class RE2;
}

namespace pellix {

struct RegexMatch {
  std::string_view whole;
  // Capture groups 1..n; a group that did not take part in the match is empty (nullopt).
  std::vector<std::optional<std::string_view>> groups;

  std::optional<std::string_view> group(std::size_t n) const {
    return n >= 1 && n <= groups.size() ? groups[n - 1] : std::nullopt;
  }
};

class Regex {
 public:
  // Fails with the engine's description of the pattern's fault.
  static Result<Regex> compile(std::string_view pattern);

  // The leftmost match starting at or after `from`.
  std::optional<RegexMatch> find(std::string_view text, std::size_t from = 0) const;
  // Every non-overlapping match, front to back.
  std::vector<RegexMatch> find_all(std::string_view text) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

// The pattern with the Unicode reading of "\s", "\w" and "\d" spelled out for RE2.
std::string regex_unicode_classes(std::string_view pattern);

}  // namespace pellix
