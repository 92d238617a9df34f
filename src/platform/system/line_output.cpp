#include "platform/system/line_output.hpp"

#include <cstdio>
#include <string>

namespace pellix {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }
void eprint_line(std::string_view line) { write_line(stderr, line); }

}  // namespace pellix
