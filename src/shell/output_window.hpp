#pragma once
// The monitor list and the "output" window that shows a layout's output page floating or
// full screen on a chosen monitor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/window_host.hpp"
#include "platform/async/events.hpp"
#include "platform/result.hpp"

namespace pellix {

struct MonitorInfo {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::string_view kOutputWindowLabel = "output";

// Gives every monitor a usable name: a missing or empty name, or one that begins
// "Monitor #", becomes "Main Display (n)" at the origin and "Display n" elsewhere.
std::vector<MonitorInfo> name_monitors(const std::vector<MonitorRecord>& monitors);

// {"name":...,"position":[x,y],"size":[w,h]}
boost::json::value write_monitor_info(const MonitorInfo& info);

Result<std::vector<MonitorInfo>> get_monitors(WindowHost& host);

Status open_output_window(WindowHost& host, EventEmitter& events, const std::string& url, const std::string& mode,
                          std::optional<std::uint64_t> monitor_index, std::optional<double> width,
                          std::optional<double> height);

Status close_output_window(WindowHost& host);

// Number texts of the log lines: shortest digits, with ".0" for an integral value when
// with_decimal is set (1280 -> "1280.0"), plain otherwise (1280 -> "1280").
std::string format_float(double value, bool with_decimal);

}  // namespace pellix
