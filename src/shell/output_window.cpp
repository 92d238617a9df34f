/*
 * Names the monitors and opens or closes the single output window, which is identified throughout
 * by one fixed label. Opening runs in stages: remove an existing window, parse the URL, fill a
 * window specification from the mode, build the window, then place it on the chosen monitor if
 * there is one. Each stage writes a log line, and the number helpers serve those lines. The window
 * itself is held by the host, so nothing is remembered here between calls.
 */
#include "shell/output_window.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "platform/net/url.hpp"
#include "platform/system/line_output.hpp"
#include "platform/text/shortest_digits.hpp"

namespace pellix {

namespace {

void log_line(const std::string& text) { print_line("[open_output_window] " + text); }

std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

std::string optional_text(const std::optional<double>& value) {
  return value ? fmt::format("Some({})", format_float(*value, true)) : "None";
}

// A logical window size from a number the page sent: finite, whole and within what a window
// can be, so no value turns into undefined behaviour.
int window_dimension(double value, int fallback) {
  // The finite check must come first: NaN passes through std::clamp unchanged, and std::lround has
  // no defined result for it. Infinity also takes the fallback instead of the maximum. Finite
  // values are clamped, then rounded with halves away from zero: 0 gives 1, 1280.5 gives 1281 and
  // 20000 gives 16384.
  constexpr double kMax = 16384;
  if (!std::isfinite(value)) return fallback;
  return static_cast<int>(std::lround(std::clamp(value, 1.0, kMax)));
}

bool kept_name(const std::optional<std::string>& name) {
  return name && !name->empty() && !name->starts_with("Monitor #");
}

}  // namespace

std::string format_float(double value, bool with_decimal) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text;
  append_fixed(text, shortest_digits(value), with_decimal);
  return text;
}

// The order of the input is kept, so a position in the named list is also the position in the
// host's list, which is how open_output_window reads its monitor index.
std::vector<MonitorInfo> name_monitors(const std::vector<MonitorRecord>& monitors) {
  std::vector<MonitorInfo> named;
  named.reserve(monitors.size());
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorRecord& m = monitors[i];
    MonitorInfo info{"", m.x, m.y, m.width, m.height};
    if (kept_name(m.name)) {
      info.name = *m.name;
    } else if (m.x == 0 && m.y == 0) {
      // The number is the one-based position in the whole list, counting monitors that keep their
      // own name. If the first monitor keeps its name and the second has none and lies away from
      // the origin, the second becomes "Display 2".
      info.name = fmt::format("Main Display ({})", i + 1);
    } else {
      info.name = fmt::format("Display {}", i + 1);
    }
    named.push_back(std::move(info));
  }
  return named;
}

boost::json::value write_monitor_info(const MonitorInfo& info) {
  boost::json::object object;
  object["name"] = info.name;
  object["position"] = boost::json::array{info.x, info.y};
  object["size"] = boost::json::array{info.width, info.height};
  return object;
}

Result<std::vector<MonitorInfo>> get_monitors(WindowHost& host) {
  auto monitors = host.list_monitors();
  if (!monitors) return fail(monitors.error());
  return name_monitors(*monitors);
}

Status open_output_window(WindowHost& host, EventEmitter& events, const std::string& url, const std::string& mode,
                          std::optional<std::uint64_t> monitor_index, std::optional<double> width,
                          std::optional<double> height) {
  log_line(fmt::format("called with url={}, mode={}, monitor_index={}, width={}, height={}",
                       quote_for_line(url, kLineQuoteChars), quote_for_line(mode, kLineQuoteChars),
                       optional_text(monitor_index), optional_text(width), optional_text(height)));

  // This runs before the URL is parsed, so a URL that is then refused leaves no output window
  // open.
  if (host.has_window(kOutputWindowLabel)) {
    log_line("closing existing output window");
    // Destroyed at once, so its "output-window-closed" comes before the new window exists.
    host.destroy_window(kOutputWindowLabel);
  }

  auto parsed = url_parse(url);
  if (!parsed) {
    log_line(fmt::format("failed to parse url: {}", parsed.error()));
    return fail(parsed.error());
  }
  log_line(fmt::format("parsed url: {}", quote_for_line(parsed->str(), kLineQuoteChars)));

  ExternalWindowSpec spec;
  spec.label = std::string(kOutputWindowLabel);
  spec.url = parsed->str();
  spec.title = "Norvu Output";

  std::optional<MonitorRecord> target;
  // Any mode text other than "fullscreen" means a window, and the monitor index is then ignored.
  // The defaults here cover absent sizes; the fallbacks passed to window_dimension cover sizes
  // that are not finite.
  if (mode != "fullscreen") {
    const double w = width.value_or(1280);
    const double h = height.value_or(720);
    log_line(fmt::format("windowed mode {}x{}", format_float(w, false), format_float(h, false)));
    spec.inner_size = std::pair{window_dimension(w, 1280), window_dimension(h, 720)};
    spec.centered = true;
  } else if (monitor_index) {
    auto monitors = host.list_monitors();
    if (!monitors) {
      log_line(fmt::format("failed to get monitors: {}", monitors.error()));
      return fail(monitors.error());
    }
    const std::uint64_t i = *monitor_index;
    log_line(fmt::format("found {} monitors, requested index {}", monitors->size(), i));
    // Indexes start at zero, so with two monitors 0 and 1 are accepted and 2 is not. When the
    // index is out of range, target stays empty and the placement step after the build is skipped.
    if (i < monitors->size()) {
      target = (*monitors)[i];
      log_line(fmt::format("target monitor {}: physical pos=({}, {}), size={}x{}", i, target->x, target->y,
                           target->width, target->height));
      spec.inner_size = std::pair{window_dimension(target->width, 1280), window_dimension(target->height, 720)};
    } else {
      log_line(fmt::format("monitor index {} out of range (have {})", i, monitors->size()));
    }
  } else {
    log_line("fullscreen on default monitor (no index specified)");
    spec.fullscreen = true;
  }

  log_line("building window...");
  // The callback keeps a reference to the emitter and runs when the window is destroyed, possibly
  // long after this function has returned, so the emitter must outlive the window.
  auto built = host.build_window(spec, [&events] {
    log_line("output window destroyed");
    events.emit("output-window-closed", nullptr);
  });
  if (!built) {
    log_line(fmt::format("failed to build window: {}", built.error()));
    return fail(built.error());
  }

  // The window is moved first so that it already lies on the chosen monitor when it goes full
  // screen. A failed move is ignored, whereas a failed switch to full screen becomes the call's
  // error.
  if (target) {
    log_line(fmt::format("positioning window at physical ({}, {})", target->x, target->y));
    (void)host.set_window_position(kOutputWindowLabel, target->x, target->y);
    log_line("setting fullscreen");
    if (auto fullscreen = host.set_fullscreen(kOutputWindowLabel, true); !fullscreen) {
      log_line(fmt::format("failed to set fullscreen: {}", fullscreen.error()));
      return fail(fullscreen.error());
    }
  }
  log_line("window created successfully");
  return {};
}

Status close_output_window(WindowHost& host) {
  // No open window counts as success, so closing twice is harmless.
  if (!host.has_window(kOutputWindowLabel)) return {};
  return host.close_window(kOutputWindowLabel);
}

}  // namespace pellix
