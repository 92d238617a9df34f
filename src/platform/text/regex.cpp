/*
 * Rewrites a pattern so that its shorthand classes cover Unicode, compiles it with RE2 and runs it
 * over text. The compiled program is immutable and shared by copies of the object. Finding every
 * match is a loop over the single search, restarted where the last match ended. Matches are views
 * into the searched text, which must outlive them.
 */
#include "platform/text/regex.hpp"

#include <re2/re2.h>

namespace pellix {

namespace {

// White_Space: tab to carriage return, space, U+0085, and the separators of category Z.
constexpr std::string_view kSpace = "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}";
// Letters, marks, decimal digits, connector punctuation, letter numbers and the joiners.
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}";
constexpr std::string_view kDigit = "\\p{Nd}";

}  // namespace

// Walks the pattern once, tracking whether it stands inside brackets, because a shorthand needs
// brackets of its own only outside a class: "\d+" becomes "[\p{Nd}]+", while "[\d-]" becomes
// "[\p{Nd}-]".
std::string regex_unicode_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 32);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      std::string_view body;
      bool negated = false;
      switch (next) {
        case 's': body = kSpace; break;
        case 'S': body = kSpace, negated = true; break;
        case 'w': body = kWord; break;
        case 'W': body = kWord, negated = true; break;
        case 'd': body = kDigit; break;
        case 'D': body = kDigit, negated = true; break;
        default: break;
      }
      // Any other escape is copied as a pair, so the bracket in "\[" opens no class and the second
      // backslash in "\\s" starts no shorthand.
      if (body.empty()) {
        out.push_back(c);
        out.push_back(next);
      } else if (!in_class) {
        out += negated ? "[^" : "[";
        out += body;
        out += "]";
      } else if (!negated) {
        out += body;
      } else {
        // A negated class inside brackets has no spelling as a list; keep RE2's own.
        out.push_back(c);
        out.push_back(next);
      }
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

Result<Regex> Regex::compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(regex_unicode_classes(pattern), options);
  if (!re->ok()) return fail(re->error());
  Regex out;
  out.re_ = std::move(re);
  return out;
}

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  const int groups = re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
  // The search gets the whole text and an offset, not a cut-off suffix, so "^" and "\b" still see
  // what stands before `from`. Slot 0 receives the whole match, hence one slot more than there are
  // groups.
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, pieces.data(),
                  groups + 1))
    return std::nullopt;
  RegexMatch match;
  match.whole = std::string_view(pieces[0].data(), pieces[0].size());
  for (int g = 1; g <= groups; ++g) {
    const auto& piece = pieces[static_cast<std::size_t>(g)];
    // A null pointer marks a group that took no part; one that matched the empty string has a
    // pointer and stays an empty view.
    if (piece.data() == nullptr) match.groups.emplace_back(std::nullopt);
    else match.groups.emplace_back(std::string_view(piece.data(), piece.size()));
  }
  return match;
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> matches;
  std::size_t from = 0;
  // An offset equal to the size is still searched, so an empty match at the end is found: "a*"
  // over "ba" gives "", "a" and "".
  while (from <= text.size()) {
    auto match = find(text, from);
    if (!match) break;
    const std::size_t start = static_cast<std::size_t>(match->whole.data() - text.data());
    std::size_t next = start + match->whole.size();
    if (match->whole.empty()) {
      // Step over one whole UTF-8 character after an empty match.
      next = start + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    }
    matches.push_back(std::move(*match));
    from = next;
  }
  return matches;
}

}  // namespace pellix
