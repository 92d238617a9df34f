#pragma once
// Progress and error lines on standard output and standard error: plain lines, no levels, no
// timestamps. Each call writes one whole line with one write, so lines from different
// threads never interleave. Every line goes out through escaped_for_line(): texts from
// outside (a scraped URL, a service frame) can hold terminal controls or line breaks, and
// must neither drive the terminal nor forge lines of their own.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellix {

void print_line(std::string_view line);
void eprint_line(std::string_view line);

// The line as it is written: every control character (U+0000..U+001F, U+007F, U+0080..U+009F)
// and every byte that is not part of well-formed UTF-8 becomes \xHH, one per byte; all other
// text, non-ASCII letters included, is kept as it is.
std::string escaped_for_line(std::string_view line);

// The most characters of one text from outside (a service frame, a reason that quotes one of
// its values, a scraped URL) that a line shows. Lines are written whole, on the thread that has
// them, so a text of megabytes would hold that thread for as long as the reader of standard
// error takes to read it.
inline constexpr std::size_t kLineQuoteChars = 1000;

// At most `max_chars` characters (code points; a byte that is not UTF-8 counts as one) of
// `text`; a longer text is cut there and says so, with its whole length in characters.
std::string cut_for_line(std::string_view text, std::size_t max_chars);

}  // namespace pellix
