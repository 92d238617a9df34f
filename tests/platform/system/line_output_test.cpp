#include <string>

#include <gtest/gtest.h>

#include "platform/system/line_output.hpp"
#include "support/captured_output.hpp"

namespace pellix {
namespace {

using testing::CapturedOutput;

// Each line arrives whole, on one line, with every control character shown and every letter
// kept, on both streams.
TEST(LineOutput, ControlsAreShownEscapedAndTextIsKept) {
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
    EXPECT_EQ(output.out(), c.written + "\n");
    EXPECT_EQ(output.err(), c.written + "\n");
  }
}

TEST(LineOutput, CutCountsCharactersAndSaysSo) {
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
    EXPECT_EQ(cut_for_line(c.text, c.max), c.cut);
  }
}

}  // namespace
}  // namespace pellix
