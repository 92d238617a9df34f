// Protocol text folds in ASCII whatever the locale: under tr_TR.UTF-8 the C library's tolower
// leaves 'I' as it is, which must change no scheme, header name, charset or URL test.
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "platform/net/http_client.hpp"
#include "platform/net/url.hpp"
#include "platform/text/ascii.hpp"
#include "support/http_server.hpp"
#include "support/scoped_locale.hpp"
#include "tokens/token_fetcher.hpp"

namespace pellix {
namespace {

TEST(AsciiFolding, ProtocolTextIsTheSameUnderATurkishLocale) {
  test::ScopedLocale turkish("tr_TR.UTF-8");
  if (!turkish.active()) GTEST_SKIP() << "tr_TR.UTF-8 cannot be made here (localedef and the locale sources)";
  // The fault this guards against is there: the locale's own folding does not give 'i'.
  ASSERT_NE(std::tolower(static_cast<unsigned char>('I')), int{'i'});

  EXPECT_EQ(ascii_lower("ISO-8859-1 NORVUSERVICES \xC4\xB0"), "iso-8859-1 norvuservices \xC4\xB0");
  EXPECT_TRUE(ascii_iequals("X-Request-ID", "x-request-id"));
  EXPECT_TRUE(is_services_url(ascii_lower("https://cdn.invalid/NORVUSERVICES/app.js")));

  // A scheme with a capital I is the special scheme it names.
  auto url = url_parse("FILE:///tmp/a\\b");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->str(), "file:///tmp/a/b");

  // Header names and the charset match in any case.
  test::HttpServer server;
  test::HttpReply reply = test::HttpReply::text("caf\xE9", "text/html; CHARSET=ISO-8859-1");
  reply.headers.emplace_back("X-REQUEST-ID", "7");
  server.route("/t", reply);
  auto response = http_request_blocking({"GET", server.url("/t"), {}, {}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->header("x-request-id").value_or("none"), "7");
  auto text = http_read_text(*response);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "caf\xC3\xA9");
}

}  // namespace
}  // namespace pellix
