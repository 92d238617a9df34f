// The asset provider and the asset protocol, over small tables made here and over the table
// compiled into the program.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/asset_protocol.hpp"
#include "shell/app_context.hpp"

namespace pellix {
namespace {

// Compresses bytes into one complete Brotli stream, the form in which the tables hold their files.
std::string brotli(const std::string& bytes) {
  // Size goes in as the capacity of the buffer and comes back as the length of the stream.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  // EXPECT_TRUE rather than ASSERT_TRUE, since the ASSERT macros return without a value and can't
  // be used in a function that returns a string.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  // Cuts off the unused rest of the buffer; left in place it would count as bytes after the end of
  // the stream, which the provider refuses.
  out.resize(size);
  return out;
}

// An asset table over streams held by the fixture, sorted by path as the generator sorts it.
class TestTable {
 public:
  // path -> stored stream (already compressed, or deliberately damaged)
  explicit TestTable(std::map<std::string, std::string> streams,
                     std::vector<std::string> global_hashes = {},
                     std::map<std::string, std::vector<std::string>> page_hashes = {})
      : streams_(std::move(streams)), global_sources_(std::move(global_hashes)), page_sources_(std::move(page_hashes)) {
    // Each entry takes the address and length of a stream owned by streams_, so that map must not
    // change afterwards. Walking the map yields the paths in ascending order, which the binary
    // search in lookups depends on.
    for (const auto& [path, stream] : streams_) {
      entries_.push_back({path, {reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()}});
    }
    for (const auto& source : global_sources_) global_.push_back({CspHashKind::Script, source});
    for (const auto& [page, sources] : page_sources_) {
      // This reference is good only until the next emplace_back, which may move the lists, so it
      // is used within this pass alone.
      auto& hashes = page_hashes_.emplace_back();
      for (const auto& source : sources) hashes.push_back({CspHashKind::Script, source});
    }
    // A second walk, made once page_hashes_ has stopped growing. It visits the pages in the same
    // order as the first, so index i finds the right list: with /index.html and /other.html, 0 is
    // the list of the first and 1 that of the second.
    std::size_t i = 0;
    for (const auto& [page, sources] : page_sources_) pages_.push_back({page, page_hashes_[i++]});
    // Comes last, so that the table is made from the finished lists.
    table_ = AssetTable{entries_, global_, pages_};
  }

  // Takes plain contents and compresses them; tests that need a damaged stream call the
  // constructor directly.
  static TestTable of_files(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> streams;
    for (const auto& [path, bytes] : files) streams[path] = brotli(bytes);
    // The returned object is built directly in the caller's variable, without a copy, so the
    // addresses in its entries still refer to its own streams_.
    return TestTable(std::move(streams));
  }

  // The entries point at bytes held by this object, so the tests keep the table in a named
  // variable for as long as the provider is used.
  AssetProvider provider() const { return AssetProvider(table_); }

 private:
  // The first three members own the bytes and texts from which the lists below are built.
  std::map<std::string, std::string> streams_;
  std::vector<std::string> global_sources_;
  std::map<std::string, std::vector<std::string>> page_sources_;
  std::vector<StoredAsset> entries_;
  std::vector<CspHash> global_;
  std::vector<std::vector<CspHash>> page_hashes_;
  std::vector<PageScriptHashes> pages_;
  AssetTable table_;
};

// Builds the source expression that a Content-Security-Policy uses for a script: the SHA-256
// digest in Base64, between single quotes and after "sha256-".
std::string csp_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // A digest of 32 bytes becomes 44 characters, and EVP_EncodeBlock adds a zero byte that its
  // result n does not count; 64 bytes hold both.
  unsigned char base64[64];
  const int n = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(n)) + "'";
}

// Copies out the source texts in their given order, so that whole lists can be compared, order
// included.
std::vector<std::string> sources(const std::vector<CspHash>& hashes) {
  std::vector<std::string> out;
  for (const auto& hash : hashes) out.emplace_back(hash.source);
  return out;
}

// A deliberately plain scan, independent of the generator's HTML parser: the text between
// "<script ...>" and "</script>" of every script tag without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    const std::size_t tag_end = html.find('>', at);
    const std::size_t close = html.find("</script>", tag_end);
    // Without a ">" tag_end is npos, and the search for the closing tag started there finds
    // nothing either, so checking both afterwards is enough.
    if (tag_end == std::string::npos || close == std::string::npos) break;
    // Looks only inside the opening tag, so " src=" in the script's own text does not count. For
    // "<script>x</script>" the tag ends at 7, the closing tag starts at 9, and the one character
    // at 8 is kept.
    if (html.substr(at, tag_end - at).find(" src=") == std::string::npos) {
      scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
  }
  return scripts;
}

TEST(AssetProvider, GetDecodesExactPathsAnew) {
  std::string large;  // decodes to far more than its stored size: the buffer has to grow
  // About 345 KB of text that repeats every 97 rows and therefore compresses very well.
  for (int i = 0; i < 50000; ++i) large += "row " + std::to_string(i % 97) + "\n";
  const TestTable table = TestTable::of_files(
      {{"/index.html", "<p>start</p>"}, {"/empty.txt", ""}, {"/big.txt", large}, {"/Data.json", "{}"}});
  const AssetProvider assets = table.provider();

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> expected;
  };
  // The provider compares paths exactly: no case folding, no added or removed slash, no fallback
  // to a page. Those belong to serve_asset. An empty file yields an empty string, which must stay
  // distinct from the nullopt of a missing one.
  const Case cases[] = {
      {"page", "/index.html", "<p>start</p>"},
      {"empty file", "/empty.txt", ""},
      {"large file", "/big.txt", large},
      {"mixed case as stored", "/Data.json", "{}"},
      {"other letter case", "/data.json", std::nullopt},
      {"without leading slash", "index.html", std::nullopt},
      {"trailing slash", "/index.html/", std::nullopt},
      {"missing", "/nothing.js", std::nullopt},
      {"empty path", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets.get(c.path), c.expected);
  }

  auto first = assets.get("/big.txt");
  auto second = assets.get("/big.txt");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Equal content at different addresses shows that each call returns a buffer of its own, which a
  // caller may change or move away.
  EXPECT_NE(first->data(), second->data());
}

TEST(AssetProvider, DamagedStreamsYieldNothing) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string good = brotli(text);
  std::string flipped = good;
  // Xor with 0xff inverts all eight bits, so the byte is sure to differ whatever it was.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0xff);

  // Damage at the end counts as much as damage in the middle: a stream short of one byte and a
  // whole stream followed by "xyz" are both refused, rather than yielding the part that could be
  // decoded. No bytes at all is no stream either, unlike an empty file, whose compressed form has
  // at least one byte.
  const TestTable table({
      {"/good.txt", good},
      {"/flipped.txt", flipped},
      {"/truncated.txt", good.substr(0, good.size() / 2)},
      {"/last-byte-missing.txt", good.substr(0, good.size() - 1)},
      {"/trailing-bytes.txt", good + "xyz"},
      {"/junk.txt", std::string(64, '\xff')},
      {"/no-bytes.txt", ""},
  });
  const AssetProvider assets = table.provider();
  // The undamaged stream comes first to show that the failures below stem from the damage and not
  // from the text or the table.
  EXPECT_EQ(assets.get("/good.txt"), text);
  for (const char* path :
       {"/flipped.txt", "/truncated.txt", "/last-byte-missing.txt", "/trailing-bytes.txt", "/junk.txt", "/no-bytes.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(assets.get(path), std::nullopt);
  }
}

TEST(AssetProvider, IterateAndScriptHashes) {
  // The page /other.html has hashes but no stored file, which shows that script_hashes does not
  // depend on the asset being there.
  const TestTable table({{"/a.js", brotli("a")}, {"/index.html", brotli("i")}, {"/z.css", brotli("z")}},
                        {"'sha256-global-1'", "'sha256-global-2'"},
                        {{"/index.html", {"'sha256-boot'"}}, {"/other.html", {"'sha256-o1'", "'sha256-o2'"}}});
  const AssetProvider assets = table.provider();

  const auto entries = assets.iterate();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/a.js");
  EXPECT_EQ(entries[1].path, "/index.html");
  EXPECT_EQ(entries[2].path, "/z.css");
  const std::string stored = brotli("i");
  // The iteration hands out the stored, still compressed bytes. Compressing the same input with
  // the same settings gives the same stream, so it can be compared with a new one.
  EXPECT_EQ(std::string(entries[1].data.begin(), entries[1].data.end()), stored);

  using List = std::vector<std::string>;
  // The global hashes come first and the page's own after them, each group in table order. A path
  // without an entry of its own, be it another letter case or a script, gets the global ones
  // alone.
  EXPECT_EQ(sources(assets.script_hashes("/index.html")), (List{"'sha256-global-1'", "'sha256-global-2'", "'sha256-boot'"}));
  EXPECT_EQ(sources(assets.script_hashes("/other.html")),
            (List{"'sha256-global-1'", "'sha256-global-2'", "'sha256-o1'", "'sha256-o2'"}));
  EXPECT_EQ(sources(assets.script_hashes("/Index.html")), (List{"'sha256-global-1'", "'sha256-global-2'"}));
  EXPECT_EQ(sources(assets.script_hashes("/a.js")), (List{"'sha256-global-1'", "'sha256-global-2'"}));
}

TEST(AssetProtocol, PathsFallBackToPagesAndTheStartPage) {
  std::map<std::string, std::string> streams;
  for (const char* path : {"/index.html", "/about.html", "/guide/index.html", "/guide.txt/index.html", "/a b.css",
                           "/Data.json", "/app/main.js"}) {
    // Each file's content names its path, so the body checked below proves which file was really
    // read, independently of the reported path.
    streams[path] = brotli(std::string("content of ") + path);
  }
  streams["/broken.js"] = std::string(32, '\xff');
  const TestTable table(std::move(streams));
  const AssetProvider assets = table.provider();

  struct Case {
    const char* request;
    const char* served;
  };
  // One trailing slash is removed, escapes are decoded, and then the path itself, the path with
  // ".html", the path with "/index.html" and finally the start page can answer. "/about/" becomes
  // "/about" and is served by /about.html; "/about.html//" keeps one slash, matches nothing and
  // ends at /index.html. "/%61bout" decodes to "/about". An unknown path is therefore answered
  // with the start page and not with an error.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"//", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/about.html", "/about.html"},
      {"/about.html//", "/index.html"},  // only one trailing "/" goes
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/guide.txt", "/guide.txt/index.html"},
      {"/a%20b.css", "/a b.css"},
      {"/%61bout", "/about.html"},
      {"/%2Fabout", "/index.html"},      // decodes to "//about": no such path
      {"/a%2", "/index.html"},           // an incomplete escape stays as it is
      {"/a%zz b.css", "/index.html"},
      {"/app/main.js", "/app/main.js"},
      {"/app/main.js/", "/app/main.js"},
      {"/App/main.js", "/index.html"},   // paths are case-sensitive
      {"/data.json", "/index.html"},
      {"/Data.json", "/Data.json"},
      {"/ABOUT", "/index.html"},
      {"/broken.js", "/index.html"},     // a stream that does not decode counts as missing
      {"/no/such/route", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto response = serve_asset(assets, c.request, "script-src 'self'");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->path, c.served);
    EXPECT_EQ(response->body, std::string("content of ") + c.served);
    // The policy goes with the file served, not the path asked for: "/about" gets one since
    // /about.html answers, and /app/main.js gets none.
    EXPECT_EQ(response->content_security_policy.has_value(), std::string_view(c.served).ends_with(".html"));
  }
}

TEST(AssetProtocol, FailsOnlyWithoutAStartPage) {
  const TestTable without_start = TestTable::of_files({{"/about.html", "about"}, {"/guide/index.html", "guide"}});
  // The page fallbacks work without a start page; only requests that need the start page itself
  // come back empty.
  EXPECT_EQ(serve_asset(without_start.provider(), "/about", "")->path, "/about.html");
  EXPECT_EQ(serve_asset(without_start.provider(), "/guide/", "")->path, "/guide/index.html");
  EXPECT_EQ(serve_asset(without_start.provider(), "/", ""), std::nullopt);
  EXPECT_EQ(serve_asset(without_start.provider(), "/elsewhere", ""), std::nullopt);

  // A start page that is present but does not decode is treated like a missing one, so there is
  // nothing left to serve.
  const TestTable broken_start({{"/index.html", std::string(16, '\xff')}});
  EXPECT_EQ(serve_asset(broken_start.provider(), "/", ""), std::nullopt);
}

TEST(AssetProtocol, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The last extension decides, in lower case only: "/archive.js.map" is not a script, and
  // "/LOGO.PNG" gets the general type. "/json" has no dot, so its name is not mistaken for an
  // extension.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/_app/immutable/entry/start.js", "text/javascript"},
      {"/_app/immutable/assets/2.css", "text/css"},
      {"/_app/version.json", "application/json"},
      {"/favicon.png", "image/png"},
      {"/logo.webp", "image/webp"},
      {"/avatar.svg", "image/svg+xml"},
      {"/fonts/face-45.otf", "font/otf"},
      {"/notes.txt", "application/octet-stream"},
      {"/archive.js.map", "application/octet-stream"},
      {"/LOGO.PNG", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
      {"/json", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(asset_mime_type(c.path), c.type);
  }

  const TestTable table = TestTable::of_files({{"/index.html", "i"}, {"/a.js", "a"}, {"/s.svg", "s"}});
  EXPECT_EQ(serve_asset(table.provider(), "/a.js", "")->mime_type, "text/javascript");
  EXPECT_EQ(serve_asset(table.provider(), "/s.svg", "")->mime_type, "image/svg+xml");
  // No file /x exists, so the start page answers and its type is used, not one derived from the
  // request.
  EXPECT_EQ(serve_asset(table.provider(), "/x", "")->mime_type, "text/html");
}

TEST(AssetProtocol, PageHashesJoinScriptSrc) {
  // The style hash between the two script hashes must not turn up in script-src.
  const CspHash hashes[] = {{CspHashKind::Script, "'sha256-A'"},
                            {CspHashKind::Style, "'sha256-style'"},
                            {CspHashKind::Script, "'sha256-B'"}};
  struct Case {
    const char* name;
    const char* policy;
    const char* expected;
  };
  // The hashes are added at the end of the script-src directive, before its semicolon if it has
  // one. The whole directive name must match, so script-src-elem stays as it is. A policy without
  // script-src is returned unchanged rather than given a new directive.
  const Case cases[] = {
      {"the program's policy", "default-src 'self'; script-src 'self' 'unsafe-inline'; img-src 'self' data:",
       "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-A' 'sha256-B'; img-src 'self' data:"},
      {"script-src last", "default-src 'self'; script-src 'self'", "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'"},
      {"script-src first", "script-src 'self'; style-src 'self'", "script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self'"},
      {"a directive named alike", "script-src-elem 'self'; script-src 'none'",
       "script-src-elem 'self'; script-src 'none' 'sha256-A' 'sha256-B'"},
      {"no script-src", "default-src 'self'", "default-src 'self'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy_with_script_hashes(c.policy, hashes), c.expected);
  }
  EXPECT_EQ(policy_with_script_hashes("script-src 'self'", {}), "script-src 'self'");
}

// The table compiled into the program: every file of the embedded folder is there and decodes
// to its bytes, and every stored hash is what a browser computes from the served bytes.
class EmbeddedTable : public ::testing::Test {
 protected:
  // Built without a table argument, so it reads the compiled-in one instead of a TestTable.
  AssetProvider assets;
};

TEST_F(EmbeddedTable, HoldsEveryFileOfTheInterfaceBuild) {
  namespace fs = std::filesystem;
  const fs::path folder = PELLIX_UI_DIST_DIR;
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Forms the key as the table spells it: a leading slash, then the path below the folder with
    // forward slashes on every platform.
    if (entry.is_regular_file()) files.insert("/" + entry.path().lexically_relative(folder).generic_string());
  }
  // Stops here if the folder holds no interface build; otherwise an empty folder and an empty
  // table would agree.
  ASSERT_TRUE(files.contains("/index.html"));

  std::set<std::string> stored;
  // The empty string sorts before any path, so the first entry passes the order check too.
  std::string previous;
  for (const auto& entry : assets.iterate()) {
    const std::string path(entry.path);
    SCOPED_TRACE(path);
    EXPECT_LT(previous, path);  // strictly sorted: lookups are a binary search
    previous = path;
    stored.insert(path);
    // The leading slash has to go: joining a folder with a path that starts at the root would drop
    // the folder.
    std::ifstream in(folder / path.substr(1), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(assets.get(path), bytes);
  }
  // Comparing the sets covers both directions, a file missing from the table and a table entry
  // whose file is gone.
  EXPECT_EQ(stored, files);
}

TEST_F(EmbeddedTable, HashesMatchTheServedScripts) {
  std::vector<std::string> script_hashes;  // in path order
  std::vector<std::string> pages;
  for (const auto& entry : assets.iterate()) {
    if (entry.path.ends_with(".js")) {
      const auto served = serve_asset(assets, entry.path, content_security_policy());
      ASSERT_TRUE(served);
      // Makes sure the script itself was served; a stream that failed to decode would fall back to
      // the start page, and the hash would be taken from the wrong bytes.
      EXPECT_EQ(served->path, entry.path);
      script_hashes.push_back(csp_hash(served->body));
    }
    if (entry.path.ends_with(".html")) pages.emplace_back(entry.path);
  }
  // Without scripts or pages the loop below would check little or nothing and still pass.
  ASSERT_FALSE(script_hashes.empty());
  ASSERT_FALSE(pages.empty());

  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    const auto served = serve_asset(assets, page, content_security_policy());
    ASSERT_TRUE(served);
    // The expected list starts with every script file in path order, then adds the inline scripts
    // of this page in the order in which they stand in the HTML.
    std::vector<std::string> expected = script_hashes;
    for (const auto& script : inline_scripts(served->body)) expected.push_back(csp_hash(script));
    const auto listed = sources(assets.script_hashes(page));
    EXPECT_EQ(listed, expected);
    for (const auto& hash : listed) {
      // Eight characters for the opening quote and "sha256-", 44 of Base64 and the closing quote
      // make 53. The 32 bytes of a digest leave two over after ten groups of three, so the Base64
      // ends in exactly one "=".
      EXPECT_EQ(hash.size(), 53u);
      EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));
    }

    std::string script_src = "script-src 'self' 'unsafe-inline'";
    for (const auto& hash : listed) script_src += " " + hash;
    ASSERT_TRUE(served->content_security_policy);
    // Looking for the hashes together with the start of the next directive shows that they close
    // script-src, with nothing added behind them.
    EXPECT_NE(served->content_security_policy->find(script_src + "; style-src"), std::string::npos)
        << *served->content_security_policy;
  }

  const auto start = serve_asset(assets, "/", content_security_policy());
  ASSERT_TRUE(start);
  EXPECT_EQ(start->path, "/index.html");
  EXPECT_EQ(start->mime_type, "text/html");
  EXPECT_FALSE(inline_scripts(start->body).empty());
  // The start page has inline scripts of its own, so its list must be longer than that of the
  // script files.
  EXPECT_GT(assets.script_hashes("/index.html").size(), script_hashes.size());
}

}  // namespace
}  // namespace pellix
