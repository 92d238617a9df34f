#include "platform/text/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/text/ascii.hpp"

namespace pellix {

namespace {

// ---- the nesting estimate ----

using NameSet = std::unordered_set<std::string_view>;


// The HTML5 parsing rules' element categories, as far as they decide what an end tag pops.
const NameSet& void_elements() {
  static const NameSet set{"area", "base",   "basefont", "bgsound", "br",    "col",   "embed", "frame", "hr",
                           "image", "img",   "input",    "keygen",  "link",  "meta",  "param", "source",
                           "track", "wbr"};
  return set;
}
// Their text runs to their own end tag; nothing inside is a tag.
const NameSet& raw_text_elements() {
  static const NameSet set{"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
  return set;
}
const NameSet& special_elements() {
  static const NameSet set{
      "address", "applet",   "area",     "article",  "aside",    "base",       "basefont", "bgsound",  "blockquote",
      "body",    "br",       "button",   "caption",  "center",   "col",        "colgroup", "dd",       "details",
      "dir",     "div",      "dl",       "dt",       "embed",    "fieldset",   "figcaption", "figure", "footer",
      "form",    "frame",    "frameset", "h1",       "h2",       "h3",         "h4",       "h5",       "h6",
      "head",    "header",   "hgroup",   "hr",       "html",     "iframe",     "img",      "input",    "keygen",
      "li",      "link",     "listing",  "main",     "marquee",  "menu",       "meta",     "nav",      "noembed",
      "noframes", "noscript", "object",  "ol",       "p",        "param",      "plaintext", "pre",     "script",
      "section", "select",   "source",   "style",    "summary",  "table",      "tbody",    "td",       "template",
      "textarea", "tfoot",   "th",       "thead",    "title",    "tr",         "track",    "ul",       "wbr",
      "xmp",     "mi",       "mo",       "mn",       "ms",       "mtext",      "annotation-xml", "foreignobject",
      "desc"};
  return set;
}
// Where a search for an element "in scope" stops.
const NameSet& scope_boundaries() {
  static const NameSet set{"applet", "caption", "html", "table",  "td",    "th",  "marquee", "object", "template",
                           "mi",     "mo",      "mn",   "ms",     "mtext", "annotation-xml", "foreignobject",
                           "desc",   "title"};
  return set;
}
// Their end tags look for their element in table scope.
const NameSet& table_parts() {
  static const NameSet set{"table", "caption", "tbody", "thead", "tfoot", "tr", "td", "th"};
  return set;
}
// Start tags that close an open p first.
const NameSet& closes_p() {
  static const NameSet set{"address", "article", "aside",  "blockquote", "center", "details", "dialog", "dir",
                           "div",     "dl",      "fieldset", "figcaption", "figure", "footer", "header", "hgroup",
                           "main",    "menu",    "nav",    "ol",         "p",      "section", "summary", "ul",
                           "h1",      "h2",      "h3",     "h4",         "h5",     "h6",      "pre",     "listing",
                           "form",    "plaintext", "table", "hr",        "xmp",    "li",      "dd",      "dt"};
  return set;
}
// The parser keeps these to rebuild them after an end tag that closed them out of turn.
const NameSet& formatting_elements() {
  static const NameSet set{"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
                           "tt", "u"};
  return set;
}
// Elements that put a marker among the kept formatting elements; closing one clears to it.
const NameSet& marker_elements() {
  static const NameSet set{"applet", "marquee", "object", "td", "th", "caption", "template"};
  return set;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct HtmlShape {
  std::size_t depth = 0;     // the most elements open at once, with the formatting elements kept
  std::size_t elements = 0;  // the elements made, rebuilt formatting elements included
};

// One linear walk over the tags that estimates what the tree builder will do: the open
// elements (with the end tags that p, li, dd, dt, option, table rows and cells imply; an end
// tag that finds its element only past a special one is ignored, as the parser ignores it)
// and the formatting elements it keeps and re-opens after an end tag closed them out of turn
// (at most three alike, cleared at a cell's end). It stops once either limit is passed, so
// its own work stays within the page's size times the depth limit.
class NestingScan {
 public:
  explicit NestingScan(std::string_view html) : html_(html) {}

  HtmlShape run() {
    std::size_t i = 0;
    while (i < html_.size() && within_limits()) {
      const std::size_t lt = html_.find('<', i);
      if (lt != i) reopen_formatting();  // text re-opens them too
      if (lt == std::string_view::npos) break;
      i = tag_at(lt);
    }
    return shape_;
  }

 private:
  // The categories of an element, looked up once per tag: the scan runs for every tag of
  // pages of megabytes, and the searches of the open elements for every end tag.
  enum Category : std::uint16_t {
    kSpecial = 1 << 0,
    kScopeBoundary = 1 << 1,
    kMarker = 1 << 2,
    kForeign = 1 << 3,
    kVoid = 1 << 4,
    kRawText = 1 << 5,
    kClosesP = 1 << 6,
    kFormatting = 1 << 7,
    kTablePart = 1 << 8,
  };
  static std::uint16_t categories_of(std::string_view name) {
    static const auto* const table = [] {
      auto* t = new std::unordered_map<std::string_view, std::uint16_t>;
      const std::pair<const NameSet*, std::uint16_t> sets[] = {
          {&special_elements(), kSpecial},   {&scope_boundaries(), kScopeBoundary}, {&marker_elements(), kMarker},
          {&void_elements(), kVoid},         {&raw_text_elements(), kRawText},      {&closes_p(), kClosesP},
          {&formatting_elements(), kFormatting}, {&table_parts(), kTablePart}};
      for (const auto& [set, category] : sets)
        for (std::string_view name : *set) (*t)[name] |= category;
      (*t)["svg"] |= kForeign;
      (*t)["math"] |= kForeign;
      return t;
    }();
    auto it = table->find(name);
    return it == table->end() ? 0 : it->second;
  }
  struct Open {
    std::string name;
    std::uint16_t categories = 0;
    std::uint64_t kept_id = 0;  // the kept formatting entry it stands for, or 0
  };
  struct Kept {
    bool marker = false;
    std::string name;
    std::string attributes;
    std::uint64_t id = 0;  // rising along kept_, markers included
    bool open = true;
    std::uint16_t categories = 0;
  };

  bool within_limits() const { return shape_.depth <= kHtmlMaxDepth && shape_.elements <= kHtmlMaxElements; }

  // Reads the markup at `lt` and answers where the scan goes on.
  std::size_t tag_at(std::size_t lt) {
    const std::string_view rest = html_.substr(lt);
    if (rest.starts_with("<!--")) return after(html_.find("-->", lt + 4), 3);
    if (rest.starts_with("<!") || rest.starts_with("<?")) return after(html_.find('>', lt + 2), 1);
    const bool end_tag = rest.starts_with("</");
    const std::size_t name_start = lt + (end_tag ? 2 : 1);
    if (name_start >= html_.size() || !is_ascii_alpha(html_[name_start])) {
      if (end_tag) return after(html_.find('>', name_start), 1);  // a bogus comment
      reopen_formatting();                                        // a '<' in the text
      return lt + 1;
    }
    std::size_t j = name_start;
    std::string name;
    while (j < html_.size() && !is_html_space(html_[j]) && html_[j] != '/' && html_[j] != '>') name += ascii_lower(html_[j++]);
    const std::size_t attributes_start = j;
    const std::size_t close = tag_end(j);
    if (close >= html_.size()) return html_.size();  // the tag runs to the end: nothing follows
    if (end_tag) {
      end(name);
      return close + 1;
    }
    const bool self_closing = close > attributes_start && html_[close - 1] == '/';
    const std::uint16_t categories = categories_of(name);
    start(name, categories, html_.substr(attributes_start, close - attributes_start), self_closing);
    if (name == "plaintext") return html_.size();
    if (categories & kRawText) return raw_text_end(name, close + 1);
    return close + 1;
  }

  std::size_t after(std::size_t found, std::size_t length) const {
    return found == std::string_view::npos ? html_.size() : found + length;
  }

  // The '>' that ends a tag whose attributes begin at j; quoted values may hold one.
  std::size_t tag_end(std::size_t j) const {
    while (j < html_.size() && html_[j] != '>') {
      if (html_[j++] != '=') continue;
      while (j < html_.size() && is_html_space(html_[j])) ++j;
      if (j < html_.size() && (html_[j] == '"' || html_[j] == '\'')) {
        const std::size_t quote_end = html_.find(html_[j], j + 1);
        if (quote_end == std::string_view::npos) return html_.size();
        j = quote_end + 1;
      }
    }
    return j;
  }

  // Past the end tag of a raw text element, or the end of the page.
  std::size_t raw_text_end(std::string_view name, std::size_t from) const {
    for (std::size_t at = html_.find("</", from); at != std::string_view::npos; at = html_.find("</", at + 2)) {
      const std::size_t name_end = at + 2 + name.size();
      if (name_end > html_.size()) break;
      bool same = true;
      for (std::size_t k = 0; k < name.size() && same; ++k) same = ascii_lower(html_[at + 2 + k]) == name[k];
      if (same && (name_end == html_.size() || is_html_space(html_[name_end]) || html_[name_end] == '/' ||
                   html_[name_end] == '>'))
        return after(html_.find('>', name_end), 1);
    }
    return html_.size();
  }

  void start(const std::string& name, std::uint16_t categories, std::string_view attributes, bool self_closing) {
    if (name == "html" || name == "head" || name == "body") return;  // made once, then merged
    if (categories & kClosesP) close_in_scope("p", {"button"});
    if (name == "li") close_list_item({"li"});
    if (name == "dd" || name == "dt") close_list_item({"dd", "dt"});
    if (name == "option" && top_is({"option"})) pop(1);
    if (name == "optgroup") {
      if (top_is({"option"})) pop(1);
      if (top_is({"optgroup"})) pop(1);
    }
    if (name == "tr") pop_to_nearest({"tr", "td", "th"}, {"table"});
    if (name == "td" || name == "th") pop_to_nearest({"td", "th"}, {"tr", "table"});
    if (name == "tbody" || name == "thead" || name == "tfoot") pop_to_nearest({"tbody", "thead", "tfoot"}, {"table"});
    if (name == "a") end_formatting("a");
    if (!(categories & (kClosesP | kTablePart | kRawText))) reopen_formatting();

    const bool foreign = foreign_ > 0 || (categories & kForeign);
    if ((categories & (kVoid | kRawText)) || (self_closing && foreign)) {
      ++shape_.elements;  // open only until its end tag, if at all
      return measure(open_.size() + 1);
    }
    std::uint64_t kept_id = 0;
    if (categories & kFormatting) kept_id = keep_formatting(name, categories, attributes);
    push(name, categories, kept_id);
    if (categories & kForeign) ++foreign_;
    if (categories & kMarker) kept_.push_back(Kept{true, {}, {}, ++next_id_, true, 0});
  }

  void end(const std::string& name) {
    if (name == "html" || name == "body" || name == "br") return;
    const std::uint16_t categories = categories_of(name);
    if (categories & kFormatting) return end_formatting(name);
    if (name == "p") return close_in_scope("p", {"button"});
    if (name == "li") return close_in_scope("li", {"ol", "ul"});
    if (categories & kTablePart) return pop_to_nearest({name}, {"html", "table", "template"});
    if (categories & kSpecial) return close_in_scope(name, {});
    pop_to_nearest({name}, {}, /*stop_at_special=*/true);
  }

  // The adoption of a formatting element's end tag, as far as depth goes: its kept entry
  // goes, and the element is popped unless a special element stands above it.
  void end_formatting(const std::string& name) {
    for (std::size_t k = kept_.size(); k > 0; --k) {
      if (kept_[k - 1].marker) break;
      if (kept_[k - 1].name == name) {
        forget(k - 1);
        break;
      }
    }
    pop_to_nearest({name}, {}, /*stop_at_special=*/true);
  }

  // Kept after the last marker at most three times with the same attributes.
  std::uint64_t keep_formatting(const std::string& name, std::uint16_t categories, std::string_view attributes) {
    std::size_t alike = 0;
    std::size_t earliest = kept_.size();
    for (std::size_t k = kept_.size(); k > 0; --k) {
      const Kept& entry = kept_[k - 1];
      if (entry.marker) break;
      if (entry.name == name && entry.attributes == attributes) {
        ++alike;
        earliest = k - 1;
      }
    }
    if (alike >= 3) forget(earliest);
    kept_.push_back(Kept{false, name, std::string(attributes), ++next_id_, true, categories});
    ++kept_count_;
    return next_id_;
  }

  void forget(std::size_t k) {
    if (!kept_[k].marker) --kept_count_;
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(k));
  }

  // The parser re-opens the kept formatting elements after the last marker that an end tag
  // closed, before text and most start tags.
  void reopen_formatting() {
    std::size_t k = kept_.size();
    while (k > 0 && !kept_[k - 1].marker && !kept_[k - 1].open) --k;
    for (; k < kept_.size() && within_limits(); ++k) {
      kept_[k].open = true;
      push(kept_[k].name, kept_[k].categories, kept_[k].id);
    }
  }

  void close_list_item(std::initializer_list<std::string_view> items) {
    for (std::size_t k = open_.size(); k > 0; --k) {
      const Open& node = open_[k - 1];
      if (std::find(items.begin(), items.end(), node.name) != items.end()) return pop(open_.size() - (k - 1));
      if ((node.categories & kSpecial) && node.name != "address" && node.name != "div" && node.name != "p") return;
    }
  }

  void close_in_scope(std::string_view name, std::initializer_list<std::string_view> more_boundaries) {
    for (std::size_t k = open_.size(); k > 0; --k) {
      const Open& node = open_[k - 1];
      if (node.name == name) return pop(open_.size() - (k - 1));
      if ((node.categories & kScopeBoundary) ||
          std::find(more_boundaries.begin(), more_boundaries.end(), node.name) != more_boundaries.end())
        return;
    }
  }

  void pop_to_nearest(std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> boundaries,
                      bool stop_at_special = false) {
    for (std::size_t k = open_.size(); k > 0; --k) {
      const Open& node = open_[k - 1];
      if (std::find(names.begin(), names.end(), node.name) != names.end()) return pop(open_.size() - (k - 1));
      if (std::find(boundaries.begin(), boundaries.end(), node.name) != boundaries.end()) return;
      if (stop_at_special && (node.categories & kSpecial)) return;
    }
  }

  bool top_is(std::initializer_list<std::string_view> names) const {
    return !open_.empty() && std::find(names.begin(), names.end(), open_.back().name) != names.end();
  }

  void push(const std::string& name, std::uint16_t categories, std::uint64_t kept_id) {
    open_.push_back(Open{name, categories, kept_id});
    ++shape_.elements;
    measure(open_.size());
  }

  void pop(std::size_t count) {
    for (; count > 0 && !open_.empty(); --count) {
      const Open& node = open_.back();
      if (node.categories & kForeign) --foreign_;
      if (node.categories & kMarker) clear_to_marker();
      if (node.kept_id != 0) {
        auto entry = std::lower_bound(kept_.begin(), kept_.end(), node.kept_id,
                                      [](const Kept& k, std::uint64_t id) { return k.id < id; });
        if (entry != kept_.end() && entry->id == node.kept_id) entry->open = false;
      }
      open_.pop_back();
    }
  }

  void clear_to_marker() {
    while (!kept_.empty()) {
      const bool marker = kept_.back().marker;
      forget(kept_.size() - 1);
      if (marker) return;
    }
  }

  void measure(std::size_t open) { shape_.depth = std::max(shape_.depth, open + kept_count_); }

  std::string_view html_;
  std::vector<Open> open_;
  std::vector<Kept> kept_;
  std::size_t kept_count_ = 0;  // the entries of kept_ that are no marker
  std::uint64_t next_id_ = 0;
  std::size_t foreign_ = 0;  // open svg and math elements
  HtmlShape shape_;
};

// ---- the walk ----

const GumboVector* children_of(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT: return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return &node->v.element.children;
    default: return nullptr;
  }
}

// Pushes the children so that they come off the stack in document order.
void push_children(const GumboNode* node, std::vector<const GumboNode*>& stack) {
  if (const GumboVector* children = children_of(node))
    for (unsigned i = children->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
}

std::string descendant_text(const GumboNode* element) {
  std::string out;
  std::vector<const GumboNode*> stack;
  push_children(element, stack);
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE)
      out += node->v.text.text;
    else
      push_children(node, stack);
  }
  return out;
}

// Explicit stacks, so a deeply nested page cannot exhaust the thread's stack.
void collect(const GumboNode* root, std::vector<HtmlScript>& scripts) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_SCRIPT) {
      HtmlScript script;
      if (const GumboAttribute* src = gumbo_get_attribute(&node->v.element.attributes, "src"))
        script.src = std::string(src->value);
      script.text = descendant_text(node);
      scripts.push_back(std::move(script));
    }
    push_children(node, stack);
  }
}

}  // namespace

Result<std::vector<HtmlScript>> html_scripts(std::string_view html) {
  if (html.size() > kHtmlMaxBytes) return fail(fmt::format("the page is larger than {} MiB", kHtmlMaxBytes >> 20));
  const HtmlShape shape = NestingScan(html).run();
  if (shape.depth > kHtmlMaxDepth)
    return fail(fmt::format("the page nests its elements deeper than {} levels", kHtmlMaxDepth));
  if (shape.elements > kHtmlMaxElements)
    return fail(fmt::format("the page makes more than {} elements", kHtmlMaxElements));

  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // parse errors are of no interest; do not keep them
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::vector<HtmlScript> scripts;
  if (!output) return scripts;
  collect(output->document, scripts);
  gumbo_destroy_output(&options, output);
  return scripts;
}

}  // namespace pellix
