/*
 * Builds the start-up context from constants: make_app_context fills the configuration, its "main"
 * window, the content security policy and the package information, then adds the icon and the
 * permissions. The version constant goes in twice, as text in the configuration and as numbers,
 * through parse_semver, in the package information. parse_semver peels a version from its right
 * end and hands back the first failure as a Result; make_app_context turns such a failure into an
 * exception.
 */
#include "app_context.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <stdexcept>

namespace pellix {
namespace {

constexpr std::string_view product_name = "Norvu Pellix";
constexpr std::string_view version_text = "0.1.0";
constexpr std::string_view dev_server_url = "http://localhost:1420/";

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text does not count as digits, so "1..3" is refused at its minor number.
bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::uint64_t> parse_numeric(std::string_view text, std::string_view what) {
  if (!is_digits(text)) return fail("invalid " + std::string(what) + " number");
  if (text.size() > 1 && text[0] == '0') return fail(std::string(what) + " number has a leading zero");
  std::uint64_t value = 0;
  // The digits are checked by now, so only overflow can fail here: 18446744073709551615 is the
  // largest number taken.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return fail(std::string(what) + " number too large");
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers
// carry no leading zero, build metadata may.
Status check_identifiers(std::string_view text, bool numeric_without_leading_zero, std::string_view what) {
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return fail("empty identifier in " + std::string(what));
    for (char c : id) {
      if (!is_identifier_char(c)) return fail("invalid character in " + std::string(what));
    }
    // "rc.01" is refused, while "rc.0" and "rc.01a" pass: one digit is no leading zero, and "01a"
    // is not numeric.
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail("leading zero in " + std::string(what));
    }
    if (dot == std::string_view::npos) return {};
    // After a final dot start equals the text's length, where substr gives an empty view, so "rc."
    // ends in the empty-identifier error.
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // Build metadata is cut off first because it may hold dashes: in "1.0.0+a-b" the dash must not
  // begin a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(text.substr(plus + 1));
    if (auto ok = check_identifiers(version.build_metadata, false, "build metadata"); !ok) return fail(ok.error());
    text = text.substr(0, plus);
  }
  // The first dash splits, and later ones stay in the pre-release: "1.0.0-a-b" gives "a-b".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (auto ok = check_identifiers(version.pre_release, true, "pre-release"); !ok) return fail(ok.error());
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  // Without a first dot the search is skipped, since npos + 1 would wrap round to 0.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return fail("expected MAJOR.MINOR.PATCH");
  auto major = parse_numeric(text.substr(0, first), "major");
  if (!major) return fail(major.error());
  auto minor = parse_numeric(text.substr(first + 1, second - first - 1), "minor");
  if (!minor) return fail(minor.error());
  auto patch = parse_numeric(text.substr(second + 1), "patch");
  if (!patch) return fail(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// The "*." sources match subdomains of the two domains, not the bare domains themselves.
std::string content_security_policy() {
  return std::string("default-src 'self'; connect-src 'self' https://*.") + PELLIX_SERVICE_DOMAIN +
         " https://*." + PELLIX_CDN_DOMAIN +
         "; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
}

AppContext make_app_context() {
  AppContext ctx;
  AppConfig& config = ctx.config;
  config.product_name = product_name;
  config.version = version_text;
  config.identifier = "com.norvuaudio.pellix";

  WindowSettings main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = product_name;
  config.windows.push_back(std::move(main_window));

  config.content_security_policy = content_security_policy();

  auto dev_url = boost::urls::parse_absolute_uri(dev_server_url);
  // The address is a constant, so a failure means a wrong edit to it; start-up stops here with an
  // exception.
  if (!dev_url) throw std::runtime_error("invalid development server URL: " + dev_url.error().message());
  config.dev_url = std::string(boost::urls::url(*dev_url).normalize().buffer());

  config.frontend_dist = "../build";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};

  auto version = parse_semver(version_text);
  if (!version) throw std::runtime_error("invalid package version: " + version.error());
  ctx.package_info = AppPackageInfo{std::string(product_name), std::move(*version), "you",
                                    "A desktop bridge from the Norvu layout service to OSC show software",
                                    "norvu-pellix"};

  ctx.default_window_icon = pellix::default_window_icon();
  ctx.permissions = CommandPermissions::resolve();
  return ctx;
}

}  // namespace pellix
