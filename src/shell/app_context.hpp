#pragma once
// The application's built-in configuration, handed to the desktop framework at start-up.
#include <string>

#include "framework/app_config.hpp"

namespace pellix {

// The 256 by 256 program icon compiled into the program (generated source).
WindowIcon default_window_icon();

// The policy of every served page, before the page's script hashes join "script-src".
std::string content_security_policy();

// Throws std::runtime_error when a built-in value does not parse (the development server URL or
// the version): the shell treats that as its context thread ending abnormally.
AppContext make_app_context();

}  // namespace pellix
