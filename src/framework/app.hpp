#pragma once
// The desktop application as the shell builds it: plugins, managed state and the invoke
// handler are set on the builder, then build_and_run() opens the configured windows and runs
// the event loop on the calling thread. The implementation is in src/framework/gtk/.
#include <functional>
#include <string>
#include <vector>

#include "framework/app_config.hpp"
#include "framework/ipc.hpp"
#include "framework/managed_state.hpp"
#include "platform/result.hpp"

namespace pellix {

class AppHandle;
class Runtime;

// What exists once the application is built; alive until build_and_run() returns.
struct AppServices {
  AppHandle& app;
  ManagedState& state;
  Runtime& runtime;
};

// Called once, on the main thread, when the application is built; returns the handler the
// framework hands every call that no plugin takes. The handler may keep references to the
// services: the async runtime is stopped before they go away.
using InvokeHandlerFactory = std::function<InvokeHandler(AppServices& services)>;

struct RunOptions {
  // WebKit automation for WebDriver sessions: the web context accepts a driver and the main
  // web view is created controlled by automation. Off unless asked for.
  bool automation = false;
};

// "--automation" among the arguments, or PELLIX_AUTOMATION=1 in the environment.
RunOptions run_options_from(int argc, char** argv);

class AppBuilder {
 public:
  // A builder with the framework's own plugins and nothing else.
  AppBuilder();

  PluginRegistry& plugins() { return plugins_; }

  // False when a value of this type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state_.manage(std::move(value));
  }

  void invoke_handler(InvokeHandlerFactory factory) { invoke_handler_ = std::move(factory); }

  // The events of the program's streams, which come by the thousand a second: of what waits
  // for a page that falls far behind, only these may be dropped.
  void stream_events(std::vector<std::string> events) { stream_events_ = std::move(events); }

  // Opens the windows of the context and runs the event loop until the last window has
  // closed; an error when the application cannot be built (no display, for one). The
  // managed values move into the application and end with it, before its async runtime.
  Status build_and_run(AppContext context, RunOptions options);

 private:
  PluginRegistry plugins_;
  ManagedState state_;
  InvokeHandlerFactory invoke_handler_;
  std::vector<std::string> stream_events_;
};

}  // namespace pellix
