/*
 * Registers the event and menu plugins on every new builder, and reads the automation switch from
 * the arguments or the environment.
 */
#include <cstdlib>
#include <string_view>

#include "framework/app.hpp"
#include "framework/plugins/builtin_plugins.hpp"

namespace pellix {

AppBuilder::AppBuilder() {
  register_event_plugin(plugins_);
  register_menu_plugin(plugins_);
}

RunOptions run_options_from(int argc, char** argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  // An unset variable gives null, which must not reach string_view.
  if (const char* env = std::getenv("PELLIX_AUTOMATION"); env != nullptr && std::string_view(env) == "1") {
    options.automation = true;
  }
  return options;
}

}  // namespace pellix
