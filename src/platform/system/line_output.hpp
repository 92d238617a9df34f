#pragma once
// Progress and error lines on standard output and standard error: plain lines, no levels, no
// timestamps. Each call queues one whole line for the stream's writer (line_writer.hpp), so
// lines from different threads never interleave and no caller waits for the reader of the
// stream. Every line goes out through escaped_for_line(): texts from
// outside (a scraped URL, a service frame) can hold terminal controls or line breaks, and
// must neither drive the terminal nor forge lines of their own.
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pellix {

void print_line(std::string_view line);
void eprint_line(std::string_view line);

// The line as it is written: every control character (U+0000..U+001F, U+007F, U+0080..U+009F)
// and every byte that is not part of well-formed UTF-8 becomes \xHH, one per byte; all other
// text, non-ASCII letters included, is kept as it is.
std::string escaped_for_line(std::string_view line);

// The most characters of one text from outside (a service frame, a reason that quotes one of
// its values, a scraped URL) that a line shows: a text of megabytes would fill the writer's
// queue and the reader's screen with one line.
inline constexpr std::size_t kLineQuoteChars = 1000;

// The most characters of one whole line. Far more than any line the program writes with
// its quotes cut; a line that still goes beyond is cut like a quote, so that no line takes
// much of the writer's queue (or of the reader's time).
inline constexpr std::size_t kLineChars = 10 * kLineQuoteChars;

// What a line shows of one text: at most `max_chars` characters (code points; a byte that is
// not UTF-8 counts as one). It holds views only, so quoting a text within the limit copies
// nothing; it formats (fmt) as the text, or as the part kept followed by
// "... (cut at {max_chars} of {chars} characters)".
struct LineQuote {
  std::string_view kept;
  std::size_t max_chars = 0;
  std::size_t chars = 0;  // of the whole text; counted only when it is cut
  bool cut = false;
};
LineQuote quote_for_line(std::string_view text, std::size_t max_chars);

// quote_for_line() as a text of its own.
std::string cut_for_line(std::string_view text, std::size_t max_chars);

}  // namespace pellix

template <>
struct fmt::formatter<pellix::LineQuote> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const pellix::LineQuote& quote, Context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "{}", quote.kept);
    if (!quote.cut) return out;
    return fmt::format_to(out, "... (cut at {} of {} characters)", quote.max_chars, quote.chars);
  }
};
