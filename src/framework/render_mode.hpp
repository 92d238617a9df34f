#pragma once
// How the web views draw, chosen from the graphics devices the machine offers. Without a
// device that renders in hardware, WebKit's accelerated compositing runs through a software
// rasteriser: every frame is rasterised on the CPU by several threads and copied between the
// web process and the window, which under a stream of events costs over a core. Drawing the
// page without compositing costs a fraction of that there, so it is used when no device renders
// in hardware; otherwise WebKit keeps its default.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellix {

enum class RenderMode { Default, WithoutCompositing };

// Whether `name` is one of the names of the space-separated extension list `list`.
bool has_extension(std::string_view list, std::string_view name);

// `devices` holds each graphics device's EGL extension list (space-separated), or is empty
// when the devices cannot be listed at all (no EGL, or no device enumeration), in which case
// WebKit keeps its default: it knows the machine better than a guess does.
RenderMode choose_render_mode(const std::optional<std::span<const std::string>>& devices);

}  // namespace pellix
