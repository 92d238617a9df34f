/*
 * Checks URL parsing and reference resolution by comparing the serialised URL, or the error text,
 * with a literal. Two helpers fold each call into a Result<std::string>, so rows that succeed and
 * rows that fail share one table and one comparison. The join table resolves its references
 * against a single base that has a path, a query and a fragment, so each row shows which of these
 * parts survive.
 */
#include <gtest/gtest.h>

#include "platform/net/url.hpp"
#include "support/print_result.hpp"

namespace pellix {
namespace {

Result<std::string> parsed(std::string_view text) {
  auto url = url_parse(text);
  if (!url) return fail(url.error());
  return url->str();
}

Result<std::string> joined(std::string_view base, std::string_view reference) {
  auto b = url_parse(base);
  if (!b) return fail("base: " + b.error());
  auto url = url_join(*b, reference);
  if (!url) return fail(url.error());
  return url->str();
}

// A port is dropped only when it is the scheme's own default: 80 for http, 443 for wss, while 8080
// stays. A line break inside the text vanishes, so "a.exa\nmple" is a.example, but a space inside
// becomes %20 in a path and an error in a host.
TEST(Url, ParsesAndNormalises) {
  struct Case {
    const char* name;
    const char* text;
    Result<std::string> expected;
  } cases[] = {
      {"no scheme", "example", fail("relative URL without a base")},
      {"path only", "/out/view", fail("relative URL without a base")},
      {"upper case scheme and host", "HTTPS://Example.COM", std::string("https://example.com/")},
      {"default port", "http://a.example:80/x", std::string("http://a.example/x")},
      {"default tls port", "wss://a.example:443/pr28", std::string("wss://a.example/pr28")},
      {"other port kept", "http://a.example:8080", std::string("http://a.example:8080/")},
      {"empty port", "http://a.example:/x", std::string("http://a.example/x")},
      {"dot segments", "http://a.example/a/../b/./c", std::string("http://a.example/b/c")},
      {"blanks, tab and line break", " \thttp://a.exa\nmple/x y\n", std::string("http://a.example/x%20y")},
      {"backslashes", "http:\\\\a.example\\x", std::string("http://a.example/x")},
      {"missing slashes", "https:a.example/p", std::string("https://a.example/p")},
      {"non-ascii path", "https://a.example/caf\xC3\xA9", std::string("https://a.example/caf%C3%A9")},
      {"query and fragment", "wss://s.example/pr28?q=1#f#g", std::string("wss://s.example/pr28?q=1#f%23g")},
      {"ipv6", "http://[::1]:8080/", std::string("http://[::1]:8080/")},
      {"other scheme", "mailto:x@y.example", std::string("mailto:x@y.example")},
      {"port too large", "http://a.example:99999/", fail("invalid port number")},
      {"port not a number", "http://a.example:8o/", fail("invalid port number")},
      {"empty host", "http://", fail("empty host")},
      {"bad ipv6", "http://[zz/", fail("invalid IPv6 address")},
      {"blank in host", "http://a b.example/", fail("invalid domain character")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.text), c.expected);
  }
}

TEST(Url, ResolvesReferencesAgainstABase) {
  // Relative paths replace the last segment, b.html, and extra ".." steps stop at the root:
  // "../../c.js" gives /c.js. "?q" replaces the query, "#f" keeps it, and an empty reference keeps
  // the query but loses "#top".
  const char* base = "http://p.example/a/b.html?x=1#top";
  struct Case {
    const char* reference;
    Result<std::string> expected;
  } cases[] = {
      {"c.js", std::string("http://p.example/a/c.js")},
      {"./c.js", std::string("http://p.example/a/c.js")},
      {"../../c.js", std::string("http://p.example/c.js")},
      {"/c.js", std::string("http://p.example/c.js")},
      {"\\c.js", std::string("http://p.example/c.js")},
      {"//cdn.example/c.js", std::string("http://cdn.example/c.js")},
      {"https://X.example:443", std::string("https://x.example/")},
      {"?q", std::string("http://p.example/a/b.html?q")},
      {"#f", std::string("http://p.example/a/b.html?x=1#f")},
      {"", std::string("http://p.example/a/b.html?x=1")},
      {" c.js ", std::string("http://p.example/a/c.js")},
      {"http://h:99999/", fail("invalid port number")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(joined(base, c.reference), c.expected);
  }
  // The base parses, as the missing "base: " prefix shows; it is the join that fails, since a
  // mailto URL has no path hierarchy to resolve against.
  EXPECT_EQ(joined("mailto:x@y.example", "c.js"), fail("relative URL with a cannot-be-a-base base"));
  auto url = url_parse("http://[::1]:8080/x");
  ASSERT_TRUE(url);
  // The host comes without the brackets that the serialised form keeps.
  EXPECT_EQ(url->host(), "::1");
  EXPECT_EQ(url->port(), 8080);
}

}  // namespace
}  // namespace pellix
