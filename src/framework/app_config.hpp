#pragma once
// The application's configuration as the desktop framework takes it at start-up: the window
// settings, the package information, the default icon, the permission table and the assets.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets.hpp"
#include "framework/permissions.hpp"
#include "platform/result.hpp"

namespace pellix {

struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;  // "index.html": the program's own start page, opened as "/"
  std::string title;
  double width = 800;
  double height = 600;
  bool center = false;  // no position: the system places the window
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool scripts_enabled = true;
  bool file_drop = true;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build_metadata;
};

// Semantic Versioning 2.0.0: "MAJOR.MINOR.PATCH[-PRE.RELEASE][+BUILD.METADATA]".
Result<SemVer> parse_semver(std::string_view text);

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string content_security_policy;
  std::string dev_url;        // the development server, as parsed and normalised
  std::string frontend_dist;  // the interface's build folder, relative to the configuration
  std::vector<std::string> icons;
};

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // rows top to bottom, not premultiplied
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  AppConfig config;
  AppPackageInfo package_info;
  WindowIcon default_window_icon;
  CommandPermissions permissions;
  AssetProvider assets;
};

}  // namespace pellix
