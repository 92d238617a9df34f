/*
 * Fills one AppContext from constants compiled into the program, in a single pass: names, the one
 * window, the page policy, the development address, then package data, icon and command
 * permissions. The two strings that need parsing are checked on the way, so a bad one throws
 * before a context is returned.
 */
#include "shell/app_context.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <stdexcept>

namespace pellix {
namespace {

constexpr std::string_view product_name = "Norvu Pellix";
constexpr std::string_view version_text = "0.1.0";
constexpr std::string_view dev_server_url = "http://localhost:1420/";

}  // namespace

std::string content_security_policy() {
  // In a policy `*.` matches subdomains only, so a page cannot connect to either bare domain.
  // Kinds of fetch with no directive here, such as fonts, fall back to default-src.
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
  if (!dev_url) throw std::runtime_error("invalid development server URL: " + dev_url.error().message());
  // The parse result is a read-only view, so it is copied into an owning url that normalize() can
  // edit.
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
