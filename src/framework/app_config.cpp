/*
 * Parses a semantic version by cutting it down from the right: build metadata, then pre-release,
 * then the three numbers. The helpers check each piece, and the first failure ends the parse with
 * a message naming the part at fault.
 */
#include "framework/app_config.hpp"

#include <charconv>

namespace pellix {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "0" is taken but "07" is refused, so each number has one spelling.
Result<std::uint64_t> parse_numeric(std::string_view text, std::string_view what) {
  if (!is_digits(text)) return fail("invalid " + std::string(what) + " number");
  if (text.size() > 1 && text[0] == '0') return fail(std::string(what) + " number has a leading zero");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value beyond 64 bits through ec; 18446744073709551616 is the first one
  // refused.
  if (ec != std::errc() || end != text.data() + text.size()) return fail(std::string(what) + " number too large");
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers
// carry no leading zero, build metadata may.
Status check_identifiers(std::string_view text, bool numeric_without_leading_zero, std::string_view what) {
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    // With no dot left the count is npos, which takes the rest of the text as the last identifier.
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return fail("empty identifier in " + std::string(what));
    for (char c : id) {
      if (!is_identifier_char(c)) return fail("invalid character in " + std::string(what));
    }
    // Only all-digit identifiers are held to this: "beta.02" fails, "beta.0x2" passes.
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail("leading zero in " + std::string(what));
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // This must come before the dash search: "2.1.0+win-x64" would otherwise be split at the dash
  // inside its metadata.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(text.substr(plus + 1));
    if (auto ok = check_identifiers(version.build_metadata, false, "build metadata"); !ok) return fail(ok.error());
    text = text.substr(0, plus);
  }
  // "2.1.0-rc.1+b7" arrives here as "2.1.0-rc.1" and leaves as "2.1.0", with "rc.1" stored.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (auto ok = check_identifiers(version.pre_release, true, "pre-release"); !ok) return fail(ok.error());
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  // Keeps npos when there is no first dot, so one test below covers both "2" and "2.1".
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return fail("expected MAJOR.MINOR.PATCH");
  auto major = parse_numeric(text.substr(0, first), "major");
  if (!major) return fail(major.error());
  auto minor = parse_numeric(text.substr(first + 1, second - first - 1), "minor");
  if (!minor) return fail(minor.error());
  auto patch = parse_numeric(text.substr(second + 1), "patch");
  if (!patch) return fail(patch.error());
  // The numbers are stored only once all three have parsed.
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace pellix
