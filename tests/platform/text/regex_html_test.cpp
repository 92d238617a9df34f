#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/html.hpp"
#include "platform/text/regex.hpp"

namespace pellix {
namespace {

using ::testing::ElementsAre;

TEST(Regex, BlankWordAndDigitClassesAreUnicode) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* text;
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
  auto all = re->find_all("xbya");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(1), std::nullopt);
  EXPECT_EQ(all[0].group(2), "b");
  EXPECT_EQ(all[1].group(1), "a");
  EXPECT_EQ(all[1].group(3), std::nullopt);
  // Empty matches step over whole characters.
  EXPECT_EQ(Regex::compile("x*")->find_all("\xC3\xA9").size(), 2u);
  auto broken = Regex::compile("(unclosed");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "missing ): (unclosed");
}

TEST(Html, ScriptsInDocumentOrderWithSourceAndText) {
  const auto scripts = html_scripts(
      "<html><head><script src='/a.js'></script><script>let a = 1;</script></head>"
      "<body><div><script src=\"\">x</script></div><svg><script>svg()</script></svg>"
      "<p>text <script>if (a < b) { c(); }</script>");
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_EQ(scripts[0].src, "/a.js");
  EXPECT_EQ(scripts[0].text, "");
  EXPECT_EQ(scripts[1].src, std::nullopt);
  EXPECT_EQ(scripts[1].text, "let a = 1;");
  EXPECT_EQ(scripts[2].src, "");
  EXPECT_EQ(scripts[3].text, "svg()");
  EXPECT_EQ(scripts[4].text, "if (a < b) { c(); }");
  // Neither deep nesting nor broken markup upsets the walk.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div>";
  deep += "<script src=/deep.js></script>";
  const auto found = html_scripts(deep);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].src, "/deep.js");
  EXPECT_TRUE(html_scripts(std::string("<scr\0ipt><<>>", 12)).empty());
}

}  // namespace
}  // namespace pellix
