#pragma once
#include <optional>
#include <string>
#include <vector>

#include "framework/render_mode.hpp"

namespace pellix {

// The EGL extension list of each graphics device of the machine, or nothing when EGL cannot
// list its devices.
std::optional<std::vector<std::string>> graphics_device_extensions();

// The render mode for this machine's web views, decided once per run.
RenderMode machine_render_mode();

}  // namespace pellix
