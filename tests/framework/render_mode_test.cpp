/*
 * Checks how a list of EGL devices, each given as a string of space-separated extension names, is
 * turned into a render mode, and how one name is looked up in such a string. Both lookups run as
 * tables of cases, and a failed row is reported by its label while the remaining rows still run.
 */
#include "framework/render_mode.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pellix {
namespace {

// Carries the render node name as well, so that name alone must not count as a GPU: this device by
// itself expects WithoutCompositing.
constexpr const char* mesa_software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
constexpr const char* gpu_render_node = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
constexpr const char* gpu_card_only = "EGL_EXT_device_drm";

TEST(RenderMode, FollowsTheDevicesTheMachineOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    RenderMode expected;
  };
  const Case cases[] = {
      {"only the software rasteriser (it names a render node too)", {mesa_software}, RenderMode::WithoutCompositing},
      {"no device at all", {}, RenderMode::WithoutCompositing},
      {"a device without a graphics node", {"EGL_EXT_device_query_name"}, RenderMode::WithoutCompositing},
      {"a name that only starts like a graphics node", {"EGL_EXT_device_drm_foo"}, RenderMode::WithoutCompositing},
      {"a GPU with a render node", {gpu_render_node}, RenderMode::Default},
      {"a GPU with a card node only", {gpu_card_only}, RenderMode::Default},
      {"a GPU beside the software rasteriser", {mesa_software, gpu_render_node}, RenderMode::Default},
      {"the software rasteriser after a GPU", {gpu_card_only, mesa_software}, RenderMode::Default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_render_mode(std::span<const std::string>(c.devices)), c.expected);
  }
}

// An absent list is not an empty one: nullopt keeps Default, while zero devices gives
// WithoutCompositing.
TEST(RenderMode, KeepsTheDefaultWhenTheDevicesCannotBeListed) {
  EXPECT_EQ(choose_render_mode(std::nullopt), RenderMode::Default);
}

TEST(RenderMode, MatchesWholeExtensionNames) {
  struct Case {
    const char* list;
    const char* name;
    bool expected;
  };
  // A partial hit must not end the search: in the sixth row the name first appears as the start of
  // EGL_EXT_device_drm_render_node, and only the later whole word makes the result true.
  const Case cases[] = {
      {"EGL_EXT_device_drm", "EGL_EXT_device_drm", true},
      {"EGL_A EGL_EXT_device_drm EGL_B", "EGL_EXT_device_drm", true},
      {"EGL_A EGL_EXT_device_drm", "EGL_EXT_device_drm", true},
      {"EGL_EXT_device_drm_render_node", "EGL_EXT_device_drm", false},
      {"XEGL_EXT_device_drm", "EGL_EXT_device_drm", false},
      {"EGL_EXT_device_drm_render_node EGL_EXT_device_drm", "EGL_EXT_device_drm", true},
      {"", "EGL_EXT_device_drm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(has_extension(c.list, c.name), c.expected);
  }
}

}  // namespace
}  // namespace pellix
