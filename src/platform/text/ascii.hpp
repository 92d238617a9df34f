#pragma once
// Case folding of protocol text (schemes, header names, charset names, URLs): ASCII letters
// only, whatever the process's locale. The desktop toolkit sets the locale from the
// environment and std::tolower follows it: under tr_TR, 'I' does not fold to 'i'.
#include <algorithm>
#include <string>
#include <string_view>

namespace pellix {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace pellix
