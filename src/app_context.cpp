#include "app_context.hpp"

namespace pellix {

// Placeholder until the built-in configuration lands.
AppContext make_app_context() {
  AppContext ctx;
  ctx.config.product_name = "Norvu Pellix";
  ctx.config.version = "0.1.0";
  ctx.config.identifier = "com.norvuaudio.pellix";
  WindowSettings main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Norvu Pellix";
  ctx.config.windows.push_back(main_window);
  return ctx;
}

}  // namespace pellix
