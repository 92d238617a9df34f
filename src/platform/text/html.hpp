#pragma once
// HTML5 parsing (gumbo) for the one question the program asks of a page: its script
// elements, in document order, each with its "src" attribute (when present) and its text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

struct HtmlScript {
  // The attribute's value when the element has a "src" attribute (selector "script[src]").
  std::optional<std::string> src;
  // The concatenation of the element's descendant text nodes.
  std::string text;
};

// Every script element of the document (selector "script"), in document order.
std::vector<HtmlScript> html_scripts(std::string_view html);

}  // namespace pellix
