#pragma once
// Progress and error lines on standard output and standard error: plain lines, no levels, no
// timestamps. Each call writes one whole line with one write, so lines from different
// threads never interleave.
#include <string_view>

namespace pellix {

void print_line(std::string_view line);
void eprint_line(std::string_view line);

}  // namespace pellix
