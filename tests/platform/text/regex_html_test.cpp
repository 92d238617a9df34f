/*
 * Runs patterns through the regex wrapper and pages through the script finder, and compares the
 * matches, scripts and error texts that come back. Tables of cases run in loops under
 * SCOPED_TRACE, so a failure names its row. Compiling and parsing both give either a value or an
 * error text, and the loops check which one came back before reading it. The page limits are
 * tested from both sides: long, loosely written markup must pass, while too much nesting, too many
 * elements or too many bytes must be refused with an exact text.
 */
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/html.hpp"
#include "platform/text/regex.hpp"

namespace pellix {
namespace {

using ::testing::ElementsAre;

// Texts are UTF-8 spelled out in bytes. A literal is split where the next letter is also a hex
// digit, as in "\xC2\xA0" "b": joined, the b would be read as part of the escape before it.
TEST(Regex, BlankWordAndDigitClassesAreUnicode) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* text;
    // The bytes of the whole match, or nullopt when the pattern must find nothing.
    std::optional<std::string> whole;
  } cases[] = {
      {"no-break space", R"(a\sb)", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"ideographic space", R"(a\s+b)", "a\xE3\x80\x80 b", "a\xE3\x80\x80 b"},
      {"next line", R"(a\sb)", "a\xC2\x85" "b", "a\xC2\x85" "b"},
      {"letter with accent", R"(\w+)", "caf\xC3\xA9!", "caf\xC3\xA9"},
      {"arabic digits", R"(\d+)", "x\xD9\xA3\xD9\xA4", "\xD9\xA3\xD9\xA4"},
      {"not a blank", R"(\S+)", "\xC2\xA0xy ", "xy"},
      {"inside brackets", R"([\s=]+)", "a\xC2\xA0=b", "\xC2\xA0="},
      {"escaped backslash", R"(\\s)", "a\\sb", "\\s"},
      {"bracket first in a class", R"([]a]+)", "x]a]", "]a]"},
      {"no match", R"(\d)", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re) << re.error();
    auto match = re->find(c.text);
    if (!c.whole) {
      EXPECT_FALSE(match);
    } else {
      ASSERT_TRUE(match);
      EXPECT_EQ(match->whole, *c.whole);
    }
  }
}

TEST(Regex, GroupsAllMatchesAndCompileErrors) {
  auto re = Regex::compile(R"((a)|(b))");
  ASSERT_TRUE(re);
  // The b at offset 1 is found before the a at offset 3. The group of the alternative that was not
  // taken is nullopt, not an empty string.
  auto all = re->find_all("xbya");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(1), std::nullopt);
  EXPECT_EQ(all[0].group(2), "b");
  EXPECT_EQ(all[1].group(1), "a");
  // The pattern has two groups; asking for a third gives nullopt as well.
  EXPECT_EQ(all[1].group(3), std::nullopt);
  // Empty matches step over whole characters.
  EXPECT_EQ(Regex::compile("x*")->find_all("\xC3\xA9").size(), 2u);
  auto broken = Regex::compile("(unclosed");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "missing ): (unclosed");
}

TEST(Html, ScriptsInDocumentOrderWithSourceAndText) {
  const auto parsed = html_scripts(
      "<html><head><script src='/a.js'></script><script>let a = 1;</script></head>"
      "<body><div><script src=\"\">x</script></div><svg><script>svg()</script></svg>"
      "<p>text <script>if (a < b) { c(); }</script>");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& scripts = *parsed;
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_EQ(scripts[0].src, "/a.js");
  EXPECT_EQ(scripts[0].text, "");
  EXPECT_EQ(scripts[1].src, std::nullopt);
  EXPECT_EQ(scripts[1].text, "let a = 1;");
  // An empty src attribute gives an empty string, while a script without the attribute gave
  // nullopt above.
  EXPECT_EQ(scripts[2].src, "");
  EXPECT_EQ(scripts[3].text, "svg()");
  EXPECT_EQ(scripts[4].text, "if (a < b) { c(); }");
  // Neither nesting up to the limit nor broken markup upsets the walk.
  std::string deep;
  // 500 open divs leave room for the elements around them below the 512 levels at which a page is
  // refused.
  for (int i = 0; i < 500; ++i) deep += "<div>";
  deep += "<script src=/deep.js></script>";
  const auto found = html_scripts(deep);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].src, "/deep.js");
  // The length is passed because the text holds a zero byte, at which a string built from the bare
  // literal would end.
  const auto broken = html_scripts(std::string("<scr\0ipt><<>>", 12));
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_TRUE(broken->empty());
}

// The scan before the parse follows the end tags the parsing rules imply, so pages written
// loosely (unclosed items, cells, paragraphs, inline elements; self-closed SVG) pass however
// long they are, while nesting that the parser would really build, or formatting elements it
// would keep re-opening, is refused before gumbo spends minutes (or gigabytes) on it.
TEST(Html, PagesBeyondTheLimitsAreRefusedBeforeTheParse) {
  // Appends whole pieces, so the result may run past `bytes` by part of a piece; `head` counts
  // towards the size. An empty piece would never finish.
  const auto repeat = [](std::string_view piece, std::size_t bytes, std::string_view head = "") {
    std::string out(head);
    while (out.size() < bytes) out += piece;
    return out;
  };
  // Formatting elements that a block's end tag closes out of turn stay kept for re-opening.
  const auto kept = [](int count) {
    // Each b has its own id because the HTML parsing rules keep no more than three formatting
    // elements that are alike in name and attributes.
    std::string out = "<div>";
    for (int i = 0; i < count; ++i) out += "<b id=" + std::to_string(i) + ">";
    return out + "</div>";
  };
  // An end tag's search for its span stops at the div, so the 600 end tags close nothing and 601
  // elements stay open.
  std::string shielded;
  for (int i = 0; i < 600; ++i) shielded += "<span>";
  shielded += "<div>";
  for (int i = 0; i < 600; ++i) shielded += "</span>";
  struct Case {
    const char* name;
    std::string page;
    const char* error;  // nullptr: parsed
  };
  // 1 << 18 is 256 KiB, enough for thousands of repeats. In the re-opening row, about 32,600
  // paragraphs each re-open 150 kept elements, some 4.9 million in all, though the nesting itself
  // stays shallow.
  const Case cases[] = {
      {"unclosed list items and paragraphs", repeat("<ul><li>a<li>b<li><p>c<p>d</ul>\n", 1 << 18), nullptr},
      {"unclosed cells and rows", repeat("<table><tr><td>a<td>b<tr><td>c</table>\n", 1 << 18), nullptr},
      {"inline elements left open in blocks", repeat("<div><span>x</div><p><font size=2>y\n", 1 << 18), nullptr},
      {"formatting elements closed in turn", repeat("<b><i>x</i></b><a href=y>z</a>", 1 << 18), nullptr},
      {"self-closed svg elements", repeat("<svg><path d='m0 0'/><g><circle r=1 /></g></svg>", 1 << 18), nullptr},
      {"comments and raw text hold no tags", repeat("<!-- <div> --><script>'<div>'</script><style>p{}</style>", 1 << 18),
       nullptr},
      {"nested 200,000 deep", repeat("<div>", 1'000'000), "the page nests its elements deeper than 512 levels"},
      {"unclosed formatting elements", repeat("<i>", 4000), "the page nests its elements deeper than 512 levels"},
      {"end tags that a special element shields", shielded + shielded,
       "the page nests its elements deeper than 512 levels"},
      {"formatting elements kept past their block", kept(300) + kept(300), "the page nests its elements deeper than 512 levels"},
      {"kept formatting elements re-opened for every paragraph", repeat("<p>x</p>", 1 << 18, kept(150)),
       "the page makes more than 1000000 elements"},
      {"larger than the limit", std::string(kHtmlMaxBytes + 1, 'x'), "the page is larger than 4 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const auto scripts = html_scripts(c.page);
    // The bound covers refused and parsed pages alike, and as an EXPECT it lets the result be
    // checked even when the time is exceeded.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    if (c.error == nullptr) {
      EXPECT_TRUE(scripts) << scripts.error();
    } else {
      ASSERT_FALSE(scripts);
      EXPECT_EQ(scripts.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace pellix
