// The built-in configuration, its content security policy, the version parser and the icons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "framework/asset_protocol.hpp"
#include "shell/app_context.hpp"

namespace pellix {
namespace {

// Checks the context that make_app_context() builds, together with the functions its parts are
// compared against: the version parser, the policy text and the asset lookup. The parser is first
// tested alone, because the consistency test then uses it to turn the configured version text into
// the fields expected in the package info. The icons are checked in two forms, as RGBA pixels in
// memory and as PNG files read below the directory named by PELLIX_SOURCE_DIR, which has to be set
// for that test.
TEST(SemVer, ParsesValidVersions) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre_release;
    const char* build_metadata;
  };
  // Only the first hyphen after the patch number separates: "1.2.3----RC-SNAPSHOT..." keeps three
  // hyphens in its pre-release. A hyphen after the plus belongs to the build metadata, so
  // "1.0.0+0001.sha-5114f85" has no pre-release. The last row is 2^64 - 1, the largest number a
  // field can hold.
  const Case cases[] = {
      {"0.1.0", 0, 1, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.2.3-alpha.1", 1, 2, 3, "alpha.1", ""},
      {"1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", ""},
      {"1.0.0-rc-1", 1, 0, 0, "rc-1", ""},
      {"1.0.0+0001.sha-5114f85", 1, 0, 0, "", "0001.sha-5114f85"},
      {"1.2.3-beta.0+exp.7", 1, 2, 3, "beta.0", "exp.7"},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", 1, 2, 3, "---RC-SNAPSHOT.12.9.1--.12", "788"},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = parse_semver(c.text);
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->patch, c.patch);
    EXPECT_EQ(version->pre_release, c.pre_release);
    EXPECT_EQ(version->build_metadata, c.build_metadata);
  }
}

TEST(SemVer, RefusesInvalidVersions) {
  // "1.2.3-01" is refused for the leading zero of a numeric pre-release part, though build
  // metadata may start with 0001. The last text is 2^64, one more than a field can hold, and must
  // fail instead of wrapping to 0.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3-a.", "1.2.3-a_b", "1.2.3+b+c", "1.2.3+a..b", "a.b.c", "1.2.-3",
                           "-1.2.3", "+1.2.3", "1..3", " 1.2.3", "1.2.3 ", "v1.2.3", "1.2.3-é",
                           "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semver(text));
  }
}

TEST(AppContext, ContentSecurityPolicyText) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; connect-src 'self' https://*." PELLIX_SERVICE_DOMAIN " https://*." PELLIX_CDN_DOMAIN
            "; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");

  // The hash text brings its own quotes and goes at the end of script-src only; style-src stays as
  // it was.
  const CspHash boot[] = {{CspHashKind::Script, "'sha256-boot='"}};
  EXPECT_EQ(policy_with_script_hashes(content_security_policy(), boot),
            "default-src 'self'; connect-src 'self' https://*." PELLIX_SERVICE_DOMAIN " https://*." PELLIX_CDN_DOMAIN
            "; script-src 'self' 'unsafe-inline' 'sha256-boot='; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
}

// Only what the rest of the program relies on: the identifier names the data folder the
// settings are stored in, the permission table is written for the window "main", whose
// page is the interface's root, every page gets this policy, and the package version is the
// version text parsed.
TEST(AppContext, BuiltInConfigurationHoldsTogether) {
  const AppContext ctx = make_app_context();
  const AppConfig& config = ctx.config;
  EXPECT_EQ(config.identifier, "com.norvuaudio.pellix");
  EXPECT_EQ(config.content_security_policy, content_security_policy());
  EXPECT_EQ(config.dev_url, "http://localhost:1420/") << "parsed and normalised";

  ASSERT_EQ(config.windows.size(), 1u);
  const WindowSettings& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, config.product_name);
  const auto root = serve_asset(ctx.assets, "/", config.content_security_policy);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/index.html");

  const auto version = parse_semver(config.version);
  ASSERT_TRUE(version) << version.error();
  const SemVer& package = ctx.package_info.version;
  // Build metadata is compared too, although it plays no part in version precedence.
  EXPECT_EQ(std::tie(package.major, package.minor, package.patch, package.pre_release, package.build_metadata),
            std::tie(version->major, version->minor, version->patch, version->pre_release, version->build_metadata));
  EXPECT_EQ(ctx.package_info.name, config.product_name);
}

TEST(AppContext, DefaultWindowIconIsStraightRgba) {
  // The context is a temporary that ends with this statement, so the pixel view must refer to
  // bytes that outlive it.
  const WindowIcon icon = make_app_context().default_window_icon;
  ASSERT_EQ(icon.width, 256u);
  ASSERT_EQ(icon.height, 256u);
  ASSERT_EQ(icon.rgba.size(), 256u * 256u * 4u);
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());  // the built-in bytes, not a copy

  // One soft pixel is enough to tell the two forms apart: white at alpha 128 stays 255 when
  // straight, but would be stored as 128 when premultiplied.
  std::size_t transparent = 0, opaque = 0, straight_edges = 0;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    const std::uint8_t r = icon.rgba[i], g = icon.rgba[i + 1], b = icon.rgba[i + 2], a = icon.rgba[i + 3];
    if (a == 0) ++transparent;
    if (a == 255) ++opaque;
    // Premultiplied colour never exceeds its alpha; the straight colour of a soft edge does.
    if (a > 0 && a < 255 && std::max({r, g, b}) > a) ++straight_edges;
  }
  EXPECT_GT(transparent, 0u);  // outside the rounded square
  EXPECT_GT(opaque, 256u * 256u / 2);
  EXPECT_GT(straight_edges, 0u);
  const auto corner = icon.rgba.subspan(0, 4);
  EXPECT_EQ(corner[3], 0);
  // Rows follow each other without padding, so row 128, column 128 starts at byte (128 * 256 +
  // 128) * 4 = 131584.
  const auto centre = icon.rgba.subspan((128 * 256 + 128) * 4, 4);
  EXPECT_EQ(centre[3], 255);
}

std::optional<std::uint32_t> read_be32(const std::string& bytes, std::size_t at) {
  if (bytes.size() < at + 4) return std::nullopt;
  std::uint32_t v = 0;
  // The cast to an unsigned byte comes first, because a negative char would set all the higher
  // bits. The bytes 00 00 01 00 give 256.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

TEST(AppContext, PackagingIconsArePngFilesOfTheirSize) {
  const char* source_dir = std::getenv("PELLIX_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  const struct {
    const char* path;
    std::uint32_t size;
  } icons[] = {{"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  // Every PNG the configuration names is one of these.
  for (const std::string& named : make_app_context().config.icons) {
    if (!named.ends_with(".png")) continue;
    EXPECT_TRUE(std::any_of(std::begin(icons), std::end(icons), [&](const auto& icon) { return named == icon.path; }))
        << named;
  }
  for (const auto& icon : icons) {
    SCOPED_TRACE(icon.path);
    std::ifstream in(std::filesystem::path(source_dir) / icon.path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The signature takes 8 bytes and the IHDR chunk 25, together 33. A file that could not be
    // opened reads as empty and stops here, before substr could throw.
    ASSERT_GT(bytes.size(), 33u);
    // The length is given because the text holds zero bytes, at the first of which a plain C
    // string would end.
    EXPECT_EQ(bytes.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
    // Width is at offset 16 and height at 20, both big-endian. An empty result never equals a
    // number, so a short read fails as well.
    EXPECT_EQ(read_be32(bytes, 16), icon.size);
    EXPECT_EQ(read_be32(bytes, 20), icon.size);
    EXPECT_EQ(bytes.substr(24, 2), std::string("\x08\x06", 2));  // 8-bit RGBA
  }
}

}  // namespace
}  // namespace pellix
