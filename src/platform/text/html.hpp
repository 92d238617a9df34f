#pragma once
// HTML5 parsing (gumbo) for the one question the program asks of a page: its script
// elements, in document order, each with its "src" attribute (when present) and its text.
//
// Gumbo's tree construction does work for every token in proportion to the depth of the
// open elements, and rebuilds open formatting elements as often as a page asks: 200,000
// nested elements (1 MB) take minutes, and a small page can make it build millions of nodes.
// A page is therefore refused, before it is parsed and with a text that says why, when it is
// larger than kHtmlMaxBytes, or when a linear scan of its tags finds that the parser would
// nest deeper than kHtmlMaxDepth or make more than kHtmlMaxElements elements (no real page
// comes near any of them). Parsing a page within the limits is still blocking work (up to a
// second or two): keep it off the runtime's workers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pellix {

inline constexpr std::size_t kHtmlMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kHtmlMaxDepth = 512;
inline constexpr std::size_t kHtmlMaxElements = 1'000'000;

struct HtmlScript {
  // The attribute's value when the element has a "src" attribute (selector "script[src]").
  std::optional<std::string> src;
  // The concatenation of the element's descendant text nodes.
  std::string text;
};

// Every script element of the document (selector "script"), in document order, or why the
// page is not parsed.
Result<std::vector<HtmlScript>> html_scripts(std::string_view html);

}  // namespace pellix
