/*
 * Asks EGL for the machine's graphics devices and picks the web views' render mode from their
 * extension lists. No answer from EGL and an answer of zero devices stay distinct on the way to
 * that choice: the first is an empty optional, the second an empty list.
 */
#include "framework/gtk/graphics_devices.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "framework/render_mode.hpp"

namespace pellix {

std::optional<std::vector<std::string>> graphics_device_extensions() {
  // Device enumeration is a client extension: its entry points exist only where the EGL
  // library offers it, so they are looked up, not linked.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (client == nullptr || !has_extension(client, "EGL_EXT_device_enumeration")) return std::nullopt;
  const auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  const auto device_string =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (query_devices == nullptr || device_string == nullptr) return std::nullopt;
  EGLint count = 0;
  if (query_devices(0, nullptr, &count) != EGL_TRUE || count < 0) return std::nullopt;
  // The first query only counts. The second fills the array and may report fewer devices, hence
  // the resize after it.
  std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
  if (count > 0 && query_devices(count, devices.data(), &count) != EGL_TRUE) return std::nullopt;
  devices.resize(static_cast<std::size_t>(count));
  std::vector<std::string> extensions;
  for (EGLDeviceEXT device : devices) {
    const char* list = device_string(device, EGL_EXTENSIONS);
    // A device without a list still gets an entry, so the result has one string per device.
    extensions.emplace_back(list != nullptr ? list : "");
  }
  return extensions;
}

RenderMode machine_render_mode() {
  // A static local is initialised once, even with several threads calling.
  static const RenderMode mode = [] {
    const auto devices = graphics_device_extensions();
    if (!devices) return choose_render_mode(std::nullopt);
    return choose_render_mode(std::span<const std::string>(*devices));
  }();
  return mode;
}

}  // namespace pellix
