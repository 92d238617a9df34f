#include "framework/render_mode.hpp"

#include <algorithm>
#include <string_view>

namespace pellix {

// A whole name only: "EGL_EXT_device_drm" is not in "EGL_EXT_device_drm_render_node".
bool has_extension(std::string_view list, std::string_view name) {
  for (std::size_t at = list.find(name); at != std::string_view::npos; at = list.find(name, at + 1)) {
    const bool starts = at == 0 || list[at - 1] == ' ';
    const std::size_t end = at + name.size();
    if (starts && (end == list.size() || list[end] == ' ')) return true;
  }
  return false;
}

namespace {

// Mesa lists its software rasteriser as a device of its own (naming a render node too); any
// other device with a kernel graphics node behind it renders in hardware.
bool renders_in_hardware(std::string_view extensions) {
  if (has_extension(extensions, "EGL_MESA_device_software")) return false;
  return has_extension(extensions, "EGL_EXT_device_drm_render_node") || has_extension(extensions, "EGL_EXT_device_drm");
}

}  // namespace

RenderMode choose_render_mode(const std::optional<std::span<const std::string>>& devices) {
  if (!devices) return RenderMode::Default;
  const bool hardware = std::any_of(devices->begin(), devices->end(),
                                    [](const std::string& extensions) { return renders_in_hardware(extensions); });
  return hardware ? RenderMode::Default : RenderMode::WithoutCompositing;
}

}  // namespace pellix
