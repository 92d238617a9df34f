#include "framework/gtk/web_view_settings.hpp"

#include <string_view>

#include <webkit2/webkit2.h>

#include "framework/gtk/graphics_devices.hpp"

namespace pellix {

namespace {

// WebKit's idle-time collector runs a collection of the young generation in the gap after
// every frame a page draws, and it never asks for more. Those collections keep the young
// generation so small that the engine's own allocation-driven collection, the only one that
// goes on to a full collection once the old generation has grown, never comes. Whatever lived
// through one of them (a console line, a live value, a drawn frame's objects) then stays in the
// old generation for good after it is dropped: under a show's traffic, with the map, the
// console and the game drawing, the web process grew by megabytes a second, never gave any of
// it back, and froze after some twenty-five minutes. Without the idle-time collector the
// engine collects as the page allocates, full collections included, and the page's heap stays
// at its few megabytes of live objects.
constexpr std::string_view idle_time_collector = "OpportunisticSweepingAndGarbageCollection";

void collect_as_pages_allocate(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (webkit_feature_get_identifier(feature) == idle_time_collector)
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

WebKitSettings* new_web_view_settings(bool scripts_enabled) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, scripts_enabled);
  if (machine_render_mode() == RenderMode::WithoutCompositing) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  collect_as_pages_allocate(settings);
  return settings;
}

}  // namespace pellix
