#pragma once
// Helpers of the build-time tools that write C++ sources.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>

namespace pellix::tools {

// Adjacent literals, one per line, indented. Octal escapes always take three digits, so the
// byte that follows can never be read as part of the escape.
inline void write_cpp_literal(std::ostream& out, std::string_view bytes, std::string_view indent = "    ") {
  constexpr std::size_t line_width = 100;
  std::size_t column = 0;
  out << indent << '"';
  for (unsigned char c : bytes) {
    if (column >= line_width) {
      out << "\"\n" << indent << '"';
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      out << '\\' << static_cast<char>('0' + (c >> 6)) << static_cast<char>('0' + ((c >> 3) & 7))
          << static_cast<char>('0' + (c & 7));
      column += 4;
    }
  }
  out << '"';
}

// Replaces the file only when its content changes, so an unchanged table is not recompiled.
inline bool write_if_changed(const std::filesystem::path& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == content) return true;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

}  // namespace pellix::tools
