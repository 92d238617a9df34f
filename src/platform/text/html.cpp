#include "platform/text/html.hpp"

#include <gumbo.h>

namespace pellix {

namespace {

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

std::vector<HtmlScript> html_scripts(std::string_view html) {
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
