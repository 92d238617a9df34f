// Build-time generator of the embedded asset table.
//
//   make_asset_table <build folder of the interface> <output .cpp>
//
// Every regular file under the folder becomes one entry under "/" + its relative path, stored as
// one Brotli stream. Scripts get content-security-policy hashes: every ".js" file (over its
// bytes) into the global list, sorted by path, and every inline script of an HTML page (over
// its text, as the web view sees it) into that page's list.
#include <brotli/encode.h>
#include <gumbo.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "generated_source.hpp"

namespace fs = std::filesystem;
using pellix::tools::write_cpp_literal;

namespace {

struct Asset {
  std::string path;  // "/" + relative path
  std::string bytes;
  std::string stream;  // Brotli
};

struct PageHashes {
  std::string page_path;
  std::vector<std::string> hashes;
};

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& bytes, std::string& stream) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  stream.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(stream.data()))) {
    return false;
  }
  stream.resize(size);
  return true;
}

// "'sha256-" + standard Base64 (padded) of the SHA-256 digest + "'".
std::string csp_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha256(), nullptr);
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int base64_size = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(base64_size)) + "'";
}

// The text of every <script> without a "src" attribute, in document order. The parser applies
// the same input normalisation (line breaks) as the web view, whose text is what gets hashed.
void collect_inline_scripts(const GumboNode* node, std::vector<std::string>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& element = node->v.element;
  if (element.tag == GUMBO_TAG_SCRIPT && !gumbo_get_attribute(&element.attributes, "src")) {
    std::string text;
    for (unsigned i = 0; i < element.children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
          child->type == GUMBO_NODE_CDATA) {
        text += child->v.text.text;
      }
    }
    out.push_back(std::move(text));
    return;
  }
  for (unsigned i = 0; i < element.children.length; ++i) {
    collect_inline_scripts(static_cast<const GumboNode*>(element.children.data[i]), out);
  }
}

std::vector<std::string> inline_scripts(const std::string& html) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::vector<std::string> scripts;
  collect_inline_scripts(output->root, scripts);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return scripts;
}

// For "//" comments: a backslash at the end of a line would splice the next line into it.
std::string comment_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '\\') c = '?';
  }
  return out;
}

void write_hash_array(std::ostream& out, std::string_view name, const std::vector<std::string>& hashes) {
  out << "constexpr CspHash " << name << "[] = {\n";
  for (const auto& hash : hashes) out << "    {CspHashKind::Script, \"" << hash << "\"},\n";
  out << "};\n\n";
}

void write_string_view(std::ostream& out, std::string_view text) {
  out << "std::string_view{\n";
  write_cpp_literal(out, text, "        ");
  out << ", " << text.size() << "}";
}

std::string generate(const fs::path& folder, const std::vector<Asset>& assets,
                     const std::vector<std::string>& global_hashes, const std::vector<PageHashes>& pages) {
  std::ostringstream out;
  out << "// Generated at build time by make_asset_table from " << comment_text(folder.generic_string())
      << ". Do not edit.\n"
      << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n#include \"framework/assets.hpp\"\n\n"
      << "namespace pellix {\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // "+ 1": room for the literal's terminating NUL, which the entry's span leaves out.
    out << "// " << comment_text(assets[i].path) << ": " << assets[i].bytes.size() << " bytes decoded\n"
        << "constexpr unsigned char asset_" << i << "[" << assets[i].stream.size() + 1 << "] =\n";
    write_cpp_literal(out, assets[i].stream);
    out << ";\n\n";
  }
  if (!assets.empty()) {
    out << "constexpr StoredAsset entries[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      out << "    {";
      write_string_view(out, assets[i].path);
      out << ",\n     std::span<const std::uint8_t>{asset_" << i << ", " << assets[i].stream.size() << "}},\n";
    }
    out << "};\n\n";
  }
  if (!global_hashes.empty()) write_hash_array(out, "global_script_hashes", global_hashes);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    write_hash_array(out, "page_script_hashes_" + std::to_string(i), pages[i].hashes);
  }
  if (!pages.empty()) {
    out << "constexpr PageScriptHashes page_script_hashes[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      out << "    {";
      write_string_view(out, pages[i].page_path);
      out << ", page_script_hashes_" << i << "},\n";
    }
    out << "};\n\n";
  }
  out << "constexpr AssetTable table{\n    " << (assets.empty() ? "std::span<const StoredAsset>{}" : "entries")
      << ",\n    "
      << (global_hashes.empty() ? "std::span<const CspHash>{}" : "global_script_hashes") << ",\n    "
      << (pages.empty() ? "std::span<const PageScriptHashes>{}" : "page_script_hashes") << "};\n\n"
      << "}  // namespace\n\nconst AssetTable& embedded_asset_table() { return table; }\n\n"
      << "}  // namespace pellix\n";
  return out.str();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "make_asset_table: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: make_asset_table <build folder> <output .cpp>");
  const fs::path folder = fs::path(argv[1]).lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("not a folder: " + folder.string());

  std::vector<Asset> assets;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Asset asset;
    asset.path = "/" + it->path().lexically_relative(folder).generic_string();
    if (!read_file(it->path(), asset.bytes)) return fail("cannot read " + it->path().string());
    if (!compress(asset.bytes, asset.stream)) return fail("cannot compress " + it->path().string());
    assets.push_back(std::move(asset));
  }
  if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
  // Byte order of the paths: the provider's lookup is a binary search over this order.
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });

  std::vector<std::string> global_hashes;
  std::vector<PageHashes> pages;
  for (const auto& asset : assets) {
    if (asset.path.ends_with(".js")) global_hashes.push_back(csp_hash(asset.bytes));
    if (asset.path.ends_with(".html")) {
      PageHashes page{asset.path, {}};
      for (const auto& script : inline_scripts(asset.bytes)) page.hashes.push_back(csp_hash(script));
      if (!page.hashes.empty()) pages.push_back(std::move(page));
    }
  }

  if (!pellix::tools::write_if_changed(argv[2], generate(folder, assets, global_hashes, pages))) {
    return fail(std::string("cannot write ") + argv[2]);
  }
  return 0;
}
