/*
 * Plain data passed by value: make_app_context fills one AppContext, and its members' defaults
 * stand wherever it sets nothing.
 */
#pragma once
// The application's built-in configuration, handed to the desktop framework at start-up.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "assets.hpp"
#include "permissions.hpp"

namespace pellix {

// The main window sets just label, url and title, so changing a default here changes that window.
struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;  // "index.html": the program's own start page, opened as "/"
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool scripts_enabled = true;
  bool file_drop = true;
};

// The two texts are kept without their "-" or "+"; empty means the part was absent.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build_metadata;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string content_security_policy;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
};

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The pixels are only viewed, so their storage must outlive this and its copies.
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

// Throws std::runtime_error when the built-in version or development address does not parse.
AppContext make_app_context();

}  // namespace pellix
