#include "shell/run.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/app_handle.hpp"
#include "framework/plugins/builtin_plugins.hpp"
#include "platform/system/allocator_tuning.hpp"
#include "platform/system/file_limit.hpp"
#include "platform/system/line_output.hpp"
#include "routing/osc_output.hpp"
#include "routing/ws_server.hpp"
#include "shell/app_context.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"

namespace pellix {

namespace {

[[noreturn]] void fatal(const std::string& line) {
  eprint_line(line);
  std::exit(101);
}

struct ContextThread {
  std::optional<AppContext> context;
  std::string failure;
};

void* make_context_thread(void* arg) {
  auto* out = static_cast<ContextThread*>(arg);
  // Whatever escapes the context's construction is reported by the caller, which then ends
  // the program: nothing carries on with a half-built context.
  try {
    out->context.emplace(make_app_context());
  } catch (const std::exception& e) {
    out->failure = e.what();
  } catch (...) {
    out->failure = "unknown exception";
  }
  return nullptr;
}

// The generated context is large constant data with deep construction; it gets its own
// thread with a generous stack, and the caller waits for it.
AppContext make_context_on_thread() {
  constexpr std::size_t stack_size = 8 * 1024 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  ContextThread result;
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, make_context_thread, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!result.context) {
    fatal(fmt::format("error: the generated application context failed during creation: {}", result.failure));
  }
  return std::move(*result.context);
}

// Broadcast clients get only what the open-file limit leaves beside the program's own work;
// a limit that lowers their bound is said once.
WsServerOptions ws_server_options_for_file_limit() {
  WsServerOptions options;
  const std::optional<std::uint64_t> limit = open_file_limit();
  const std::size_t bound = client_bound_for_file_limit(limit);
  if (bound < options.max_clients) {
    eprint_line(fmt::format("The open-file limit of {} files leaves room for {} WebSocket clients at a time", *limit,
                            bound));
  }
  options.max_clients = bound;
  return options;
}

}  // namespace

void run(int argc, char** argv) {
  return_large_blocks_to_system();
  raise_open_file_limit();
  const RunOptions options = run_options_from(argc, argv);
  AppBuilder builder;
  register_store_plugin(builder.plugins());
  // The audience's actions, the service's messages and the packets sent, received and polled.
  builder.stream_events({"incoming-osc", "outgoing-osc", "incoming-message", "http-poller-osc", "http-poller-error"});
  // Made now, while files are free: an action never needs one of its own.
  auto osc = std::make_shared<OscSettings>();
  if (Status opened = osc->open_socket(); !opened) eprint_line(opened.error());
  builder.manage(std::move(osc));
  builder.manage(std::make_shared<AppState>(AppState::make(ws_server_options_for_file_limit())));

  // The command context is made once, when the application exists, and lives as long as the
  // handler: task bodies keep references to it until the runtime has stopped.
  auto table = std::make_shared<const CommandTable>(make_command_table());
  builder.invoke_handler([table](AppServices& services) -> InvokeHandler {
    auto context = std::make_shared<CommandContext>(CommandContext{
        services.app, *services.state.get<AppState>(), *services.state.get<OscSettings>(), services.runtime});
    return [table, context](IpcCall& call) { return table->invoke(call, *context); };
  });

  AppContext context = make_context_on_thread();
  install_permission_check(builder.plugins(), context.permissions);
  if (Status ran = builder.build_and_run(std::move(context), options); !ran) {
    fatal(fmt::format("error while running the application: {}", ran.error()));
  }
}

}  // namespace pellix
