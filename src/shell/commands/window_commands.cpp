/*
 * Exposes the monitor list and the output window to the interface as three inline commands. Each
 * body reads its arguments if it has some, obtains the window host from the application, calls the
 * matching function of the output window code and turns the outcome into an answer. No state is
 * kept here between calls.
 */
#include <boost/json/array.hpp>

#include "framework/app_handle.hpp"
#include "framework/call_args.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"
#include "shell/output_window.hpp"

namespace pellix {

namespace json = boost::json;

namespace {

// Turns a null host into an error, so callers that have checked the result may write **host: the
// first star unwraps the result, the second the pointer.
Result<WindowHost*> window_host(CommandContext& ctx) {
  WindowHost* host = ctx.app.windows();
  if (host == nullptr) return fail("no window system");
  return host;
}

Answer answer_of(const Status& status) {
  if (!status) return fail(status.error());
  return json::value(nullptr);
}

}  // namespace

void register_window_commands(CommandTable& table) {
  table.add_inline("get_monitors", [](const IpcCall&, CommandContext& ctx) -> Answer {
    auto host = window_host(ctx);
    if (!host) return fail(host.error());
    auto monitors = get_monitors(**host);
    if (!monitors) return fail(monitors.error());
    json::array list;
    list.reserve(monitors->size());
    for (const MonitorInfo& info : *monitors) list.push_back(write_monitor_info(info));
    return json::value(std::move(list));
  });

  table.add_inline("open_output_window", [](const IpcCall& call, CommandContext& ctx) -> Answer {
    auto url = args::text(call, "url");
    if (!url) return fail(url.error());
    auto mode = args::text(call, "mode");
    if (!mode) return fail(mode.error());
    // Absence is allowed for the index, width and height, but a failed read still ends the call.
    // The host is looked up last, so argument errors are reported first.
    auto monitor_index = args::optional_unsigned(call, "monitorIndex");
    if (!monitor_index) return fail(monitor_index.error());
    auto width = args::optional_number(call, "width");
    if (!width) return fail(width.error());
    auto height = args::optional_number(call, "height");
    if (!height) return fail(height.error());
    auto host = window_host(ctx);
    if (!host) return fail(host.error());
    return answer_of(open_output_window(**host, ctx.app, *url, *mode, *monitor_index, *width, *height));
  });

  table.add_inline("close_output_window", [](const IpcCall&, CommandContext& ctx) -> Answer {
    auto host = window_host(ctx);
    if (!host) return fail(host.error());
    return answer_of(close_output_window(**host));
  });
}

}  // namespace pellix
