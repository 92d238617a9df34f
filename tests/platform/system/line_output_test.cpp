/*
 * Checks how text is made fit for one line of output: control characters escaped, long text cut by
 * characters with a note of the full count. The pure functions are tested on their own, and the
 * printing functions through captured standard output and standard error, where both steps act
 * together. Inputs are spelled as bytes, because the results depend on where UTF-8 characters
 * begin and end.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/system/line_output.hpp"
#include "support/captured_output.hpp"

namespace pellix {
namespace {

using testing::CapturedOutput;

// Each line arrives whole, on one line, with every control character shown and every letter
// kept, on both streams.
TEST(LineOutput, ControlsAreShownEscapedAndTextIsKept) {
  // An escape is \x and two lower-case hex digits for each byte, so the C1 control C2 9B gives
  // \xc2\x9b. Bytes that form no character are escaped as well: a lone 9B, a C3 with no
  // continuation byte, and ED A0 80, which would be a surrogate. Backslashes are not doubled, so a
  // written \x1b may also have been those four characters in the input.
  struct Case {
    const char* name;
    std::string line;
    std::string written;
  } cases[] = {
      {"plain", "WebSocket connected to wss://a.example/s", "WebSocket connected to wss://a.example/s"},
      {"empty", "", ""},
      {"a forged title and screen clear",
       "[Token Fetcher] Found socket URL: wss://x.example/s\x1b]0;PWNED\x07\x1b[2J",
       R"([Token Fetcher] Found socket URL: wss://x.example/s\x1b]0;PWNED\x07\x1b[2J)"},
      {"a forged line", "first\nFAKE LINE\r\n", R"(first\x0aFAKE LINE\x0d\x0a)"},
      {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), R"(a\x09b\x00c\x7f)"},
      {"C1 controls (CSI, NEL)", "a\xC2\x9B" "2Jb\xC2\x85", R"(a\xc2\x9b2Jb\xc2\x85)"},
      {"letters beyond ASCII", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
       "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5"},
      {"no-break space kept (U+00A0, right after the C1 range)", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"bytes that are not UTF-8", "a\x9B" "b\xC3" "c\xED\xA0\x80", R"(a\x9bb\xc3c\xed\xa0\x80)"},
      {"backslashes stay as they are", R"(C:\x1b {"a":"\"q\""})", R"(C:\x1b {"a":"\"q\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped_for_line(c.line), c.written);
    CapturedOutput output;
    print_line(c.line);
    eprint_line(c.line);
    // The closing line break is added after escaping; one inside the line shows up as \x0a.
    EXPECT_EQ(output.out(), c.written + "\n");
    EXPECT_EQ(output.err(), c.written + "\n");
  }
}

TEST(LineOutput, CutCountsCharactersAndSaysSo) {
  // Two bytes a letter tell characters from bytes: a limit of 1000 counted in bytes would keep
  // only 500 of them.
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 1200; ++i) s += "\xC3\xBC";  // 1,200 characters, 2,400 bytes
    return s;
  }();
  std::string first_thousand;
  for (int i = 0; i < 1000; ++i) first_thousand += "\xC3\xBC";
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string cut;
  } cases[] = {
      {"short stays whole", "abc", 1000, "abc"},
      {"exactly at the limit stays whole", std::string(1000, 'x'), 1000, std::string(1000, 'x')},
      {"one beyond is cut", std::string(1001, 'x'), 1000, std::string(1000, 'x') + "... (cut at 1000 of 1001 characters)"},
      {"never inside a character", umlauts, 1000, first_thousand + "... (cut at 1000 of 1200 characters)"},
      {"a byte that is not UTF-8 is one character", "\xFF\xFF\xFFz", 2, "\xFF\xFF... (cut at 2 of 4 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The note comes on top of the limit, so a cut text can be longer than max. Nothing is escaped
    // at this stage: the FF bytes come back raw.
    EXPECT_EQ(cut_for_line(c.text, c.max), c.cut);
  }
}

// A quote within its limit is the text itself, whatever its bytes: nothing is copied.
TEST(LineOutput, AQuoteWithinItsLimitIsTheTextItself) {
  for (const std::string text : {"", "abc", "Gr\xC3\xBC\xC3\x9F" "e", "\xFF\xFE"}) {
    SCOPED_TRACE(text);
    const LineQuote quote = quote_for_line(text, 5);  // "Grüße": 5 characters in 7 bytes
    EXPECT_FALSE(quote.cut);
    // Equal pointers prove that the quote is a view into the text, which therefore has to outlive
    // it.
    EXPECT_EQ(quote.kept.data(), text.data());
    EXPECT_EQ(quote.kept.size(), text.size());
    EXPECT_EQ(fmt::format("<{}>", quote), "<" + text + ">");
  }
}

// The writer itself cuts a line beyond its cap, between characters and saying so, then shows
// its controls as ever; a line up to the cap is written as it is.
TEST(LineOutput, ALineBeyondTheCapIsCutAndSaysSo) {
  // The rows below are written for this cap, so a changed value shows up here first.
  EXPECT_EQ(kLineChars, 10000u);
  // The fill constructor of std::string repeats a single char, while these pieces are two and four
  // bytes long.
  auto repeated = [](std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
  };
  // The cut comes before the escaping. Of 10,001 ESC characters 10,000 are kept and written as
  // 40,000, and the note still counts the 10,001 of the input. Escaping first would count 40,004
  // and keep only 2,500 of them.
  struct Case {
    const char* name;
    std::string line;
    std::string written;
  } cases[] = {
      {"at the cap stays whole", std::string(10000, 'x'), std::string(10000, 'x')},
      {"one beyond is cut", std::string(10001, 'x'), std::string(10000, 'x') + "... (cut at 10000 of 10001 characters)"},
      {"a megabyte of letters, cut between two of them", repeated("\xC3\xBC", 500000),
       repeated("\xC3\xBC", 10000) + "... (cut at 10000 of 500000 characters)"},
      {"controls are shown in what is kept", std::string(10001, '\x1b'),
       repeated("\\x1b", 10000) + "... (cut at 10000 of 10001 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedOutput output;
    print_line(c.line);
    eprint_line(c.line);
    // The cap limits what is kept of the input, not what is written: escapes, the note and the
    // line break may go beyond it.
    EXPECT_EQ(output.out(), c.written + "\n");
    EXPECT_EQ(output.err(), c.written + "\n");
  }
}

}  // namespace
}  // namespace pellix
