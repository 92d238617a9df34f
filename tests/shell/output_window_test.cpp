/*
 * Tests monitor naming and the opening and closing of the output window without a display.
 * FakeHost plays the window system: a test sets its monitors or an error text, runs the command
 * inside capture(), then checks the recorded calls, the window spec and the printed lines. The
 * destroy handler given to build_window is kept by the host and run by destroy_window, which is
 * how a close event reaches RecordingEvents.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json/json_writer.hpp"
#include "shell/output_window.hpp"
#include "support/captured_output.hpp"

using namespace pellix;

namespace {

// Keeps each event as its name, a colon and its payload as JSON, so one string comparison covers
// both; an event with a null payload ends in ":null".
struct RecordingEvents : EventEmitter {
  std::vector<std::string> names;
  void emit(std::string_view event, boost::json::value payload) override {
    names.push_back(std::string(event) + ":" + json_write(payload));
  }
};

// A window host over a list of monitor records, recording what the command asked of it.
struct FakeHost : WindowHost {
  std::vector<MonitorRecord> monitors;
  // Each error, while set, makes its one operation fail with that text; left empty, the operation
  // succeeds.
  std::optional<std::string> monitor_error;
  std::optional<std::string> build_error;
  std::optional<std::string> fullscreen_error;
  std::vector<std::string> calls;
  // The single window this host can hold. Labels are ignored throughout, so it counts as present
  // whatever label is asked for.
  std::optional<ExternalWindowSpec> window;
  std::function<void()> on_destroyed;

  Result<std::vector<MonitorRecord>> list_monitors() override {
    if (monitor_error) return fail(*monitor_error);
    return monitors;
  }
  bool has_window(std::string_view) override { return window.has_value(); }
  // Only records the request: the window stays and the handler does not run, unlike
  // destroy_window.
  Status close_window(std::string_view) override {
    calls.push_back("close");
    return {};
  }
  void destroy_window(std::string_view) override {
    calls.push_back("destroy");
    // The window is gone before the handler runs, so a handler that asks has_window gets false.
    // The exchange empties on_destroyed first, so one build leads to at most one notification.
    window.reset();
    if (auto handler = std::exchange(on_destroyed, nullptr)) handler();
  }
  Status build_window(const ExternalWindowSpec& spec, std::function<void()> destroyed) override {
    // A refused build returns before anything is recorded or stored, so calls has no "build", an
    // earlier window is left as it was and the new handler is dropped.
    if (build_error) return fail(*build_error);
    calls.push_back("build");
    window = spec;
    on_destroyed = std::move(destroyed);
    return {};
  }
  Status set_window_position(std::string_view, std::int32_t x, std::int32_t y) override {
    calls.push_back("position " + std::to_string(x) + "," + std::to_string(y));
    return {};
  }
  Status set_fullscreen(std::string_view, bool) override {
    // Fails before recording, so "fullscreen" in calls means that the request succeeded.
    if (fullscreen_error) return fail(*fullscreen_error);
    calls.push_back("fullscreen");
    return {};
  }
  void show_app_menu(std::shared_ptr<const MenuNode>) override {}
};

// Returns what the body printed to standard output. A fatal assertion inside the body leaves only
// the lambda, so the capture is still ended and read.
std::string capture(const std::function<void()>& body) {
  pellix::testing::capture_stdout();
  body();
  return pellix::testing::captured_stdout();
}

}  // namespace

// The numbers are one-based positions in the whole list, not counts of the renamed monitors: the
// sixth record becomes "Main Display (6)". Nameless records at 0,0 get the "Main Display" form and
// those elsewhere "Display N". "Monitor #2" counts as a placeholder, while plain "Monitor" is kept
// as a real name.
TEST(NameMonitors, ReplacesMissingEmptyAndPlaceholderNames) {
  const std::vector<MonitorRecord> records = {
      {std::nullopt, 0, 0, 1920, 1080},       {"Monitor #2", 1920, 0, 1280, 1024},
      {"", -1280, 0, 1280, 1024},            {"DP-1", 0, 1080, 800, 600},
      {"Monitor", 5, 5, 10, 10},             {std::nullopt, 0, 0, 640, 480},
  };
  const auto named = name_monitors(records);
  const std::vector<std::string> expected = {"Main Display (1)", "Display 2", "Display 3", "DP-1", "Monitor",
                                             "Main Display (6)"};
  ASSERT_EQ(named.size(), expected.size());
  for (std::size_t i = 0; i < named.size(); ++i) EXPECT_EQ(named[i].name, expected[i]) << i;
  EXPECT_EQ(json_write(write_monitor_info(named[2])), R"({"name":"Display 3","position":[-1280,0],"size":[1280,1024]})");
}

TEST(OpenOutputWindow, FloatingSizesAndLogLines) {
  struct Case {
    const char* name;
    const char* mode;
    std::optional<double> width, height;
    std::pair<int, int> size;
    // Null where the case does not check the line.
    const char* windowed_line;
  };
  // A missing width or height falls back to 1280 or 720 on its own. 1920.5 is rounded to 1921 for
  // the window while the line prints it as given, and sizes are held between 1 and 16384, so 1e300
  // and -5 give 16384x1. The mode is matched by case, so "Fullscreen" opens a floating window.
  const Case cases[] = {
      {"defaults", "floating", std::nullopt, std::nullopt, {1280, 720}, "windowed mode 1280x720"},
      {"width only", "floating", 800.0, std::nullopt, {800, 720}, "windowed mode 800x720"},
      {"fractional", "floating", 1920.5, 1080.0, {1921, 1080}, "windowed mode 1920.5x1080"},
      {"capital F is floating", "Fullscreen", std::nullopt, std::nullopt, {1280, 720}, "windowed mode 1280x720"},
      {"huge and negative are clamped", "floating", 1e300, -5.0, {16384, 1}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    RecordingEvents events;
    Status result;
    auto out = capture([&] {
      result = open_output_window(host, events, "https://example.com/out", c.mode, std::nullopt, c.width, c.height);
    });
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(host.window);
    EXPECT_EQ(host.window->label, "output");
    EXPECT_EQ(host.window->title, "Norvu Output");
    EXPECT_EQ(host.window->url, "https://example.com/out");
    EXPECT_EQ(host.window->inner_size, c.size);
    EXPECT_TRUE(host.window->centered);
    EXPECT_FALSE(host.window->fullscreen);
    if (c.windowed_line) {
      EXPECT_NE(out.find(std::string("[open_output_window] ") + c.windowed_line + "\n"), std::string::npos) << out;
    }
  }
}

// The page's URL and mode are quoted cut at 1,000 characters; the window gets the URL whole.
TEST(OpenOutputWindow, TheLinesCutTheUrlAndModeTheyQuote) {
  const std::string url = "https://example.com/" + std::string(3000, 'a');
  const std::string mode(3000, 'm');
  // Builds the expected quotation. The URL has 20 + 3000 characters, so its first 1000 are
  // followed by "... (cut at 1000 of 3020 characters)".
  auto cut = [](const std::string& text) {
    return text.substr(0, 1000) + fmt::format("... (cut at 1000 of {} characters)", text.size());
  };
  FakeHost host;
  RecordingEvents events;
  Status result;
  auto out = capture([&] { result = open_output_window(host, events, url, mode, std::nullopt, 800.0, 600.0); });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(host.window->url, url);
  const std::string called = "[open_output_window] called with url=" + cut(url) + ", mode=" + cut(mode) +
                             ", monitor_index=None, width=Some(800.0), height=Some(600.0)\n";
  // rfind from position 0 matches only at the start, so this line has to be the first one printed.
  EXPECT_EQ(out.rfind(called, 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find("\n[open_output_window] parsed url: " + cut(url) + "\n"), std::string::npos);
  // The two cut URLs and one cut mode come to about 3,100 characters; a text quoted whole would
  // add nearly 2,000 more.
  EXPECT_LT(out.size(), 5000u) << "no line quotes a text whole";
}

// The chosen monitor decides both size and place: the 100x100 asked for is ignored and the window
// takes 2560x1440 at -2560,0. It is positioned before it goes full screen, so it is already on
// that monitor by then.
TEST(OpenOutputWindow, FullscreenOnAChosenMonitor) {
  FakeHost host;
  host.monitors = {{"Left", -2560, 0, 2560, 1440}, {std::nullopt, 0, 0, 1920, 1080}};
  RecordingEvents events;
  Status result;
  auto out = capture([&] {
    result = open_output_window(host, events, "https://example.com", "fullscreen", 0, 100.0, 100.0);
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(host.window->inner_size, (std::pair{2560, 1440}));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"build", "position -2560,0", "fullscreen"}));
  // The whole output is compared, so a changed, added or reordered line fails here. Parsing gives
  // the bare host a trailing slash.
  EXPECT_EQ(out,
            "[open_output_window] called with url=https://example.com, mode=fullscreen, monitor_index=Some(0), "
            "width=Some(100.0), height=Some(100.0)\n"
            "[open_output_window] parsed url: https://example.com/\n"
            "[open_output_window] found 2 monitors, requested index 0\n"
            "[open_output_window] target monitor 0: physical pos=(-2560, 0), size=2560x1440\n"
            "[open_output_window] building window...\n"
            "[open_output_window] positioning window at physical (-2560, 0)\n"
            "[open_output_window] setting fullscreen\n"
            "[open_output_window] window created successfully\n");
}

TEST(OpenOutputWindow, FullscreenChoicesAndFailures) {
  {
    SCOPED_TRACE("index out of range: default size, not full screen, success");
    FakeHost host;
    host.monitors = {{std::nullopt, 0, 0, 1920, 1080}};
    RecordingEvents events;
    // Indexes count from zero, so with one monitor 1 is the first that is out of range.
    std::string out = capture([&] { ASSERT_TRUE(open_output_window(host, events, "https://a.test", "fullscreen", 1, {}, {})); });
    EXPECT_NE(out.find("[open_output_window] monitor index 1 out of range (have 1)\n"), std::string::npos);
    EXPECT_FALSE(host.window->inner_size);
    EXPECT_FALSE(host.window->fullscreen);
    // Neither positioned nor made full screen after the build.
    EXPECT_EQ(host.calls, std::vector<std::string>{"build"});
  }
  {
    SCOPED_TRACE("no index: full screen where the window is placed");
    FakeHost host;
    RecordingEvents events;
    std::string out = capture([&] { ASSERT_TRUE(open_output_window(host, events, "https://a.test", "fullscreen", {}, {}, {})); });
    EXPECT_NE(out.find("[open_output_window] fullscreen on default monitor (no index specified)\n"), std::string::npos);
    // With no monitor to move to, full screen is asked for in the spec itself and not by a later
    // set_fullscreen call.
    EXPECT_TRUE(host.window->fullscreen);
  }
  {
    SCOPED_TRACE("monitors cannot be listed");
    FakeHost host;
    host.monitor_error = "no display";
    RecordingEvents events;
    Status result;
    std::string out = capture([&] { result = open_output_window(host, events, "https://a.test", "fullscreen", 0, {}, {}); });
    EXPECT_EQ(result.error(), "no display");
    EXPECT_NE(out.find("[open_output_window] failed to get monitors: no display\n"), std::string::npos);
    // Monitors are listed before the build, so this failure leaves nothing to tidy up.
    EXPECT_FALSE(host.window);
  }
  {
    SCOPED_TRACE("full screen fails: the window stays");
    FakeHost host;
    host.monitors = {{std::nullopt, 0, 0, 1920, 1080}};
    host.fullscreen_error = "refused";
    RecordingEvents events;
    Status result;
    std::string out = capture([&] { result = open_output_window(host, events, "https://a.test", "fullscreen", 0, {}, {}); });
    EXPECT_EQ(result.error(), "refused");
    EXPECT_NE(out.find("[open_output_window] failed to set fullscreen: refused\n"), std::string::npos);
    // The command reports the error but does not destroy the window it has just built.
    EXPECT_TRUE(host.window);
  }
  {
    SCOPED_TRACE("build fails");
    FakeHost host;
    host.build_error = "no window";
    RecordingEvents events;
    Status result;
    std::string out = capture([&] { result = open_output_window(host, events, "https://a.test", "floating", {}, {}, {}); });
    EXPECT_EQ(result.error(), "no window");
    EXPECT_NE(out.find("[open_output_window] failed to build window: no window\n"), std::string::npos);
  }
}

// "example" has no scheme, so parsing fails and the command returns before it builds anything.
TEST(OpenOutputWindow, RelativeUrlBuildsNoWindow) {
  FakeHost host;
  RecordingEvents events;
  Status result;
  std::string out = capture([&] { result = open_output_window(host, events, "example", "floating", {}, {}, {}); });
  EXPECT_EQ(result.error(), "relative URL without a base");
  EXPECT_NE(out.find("[open_output_window] failed to parse url: relative URL without a base\n"), std::string::npos);
  EXPECT_FALSE(host.window);
}

TEST(OpenOutputWindow, ReplacingAWindowClosesTheOldOneFirstAndOnce) {
  FakeHost host;
  RecordingEvents events;
  capture([&] {
    ASSERT_TRUE(open_output_window(host, events, "https://a.test", "floating", {}, {}, {}));
    ASSERT_TRUE(open_output_window(host, events, "https://b.test", "floating", {}, {}, {}));
  });
  // The old window is removed with destroy, which runs its handler within the call, so the closed
  // event is out before the second build. The new window's own handler has not run, hence one
  // event.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"build", "destroy", "build"}));
  EXPECT_EQ(events.names, std::vector<std::string>{"output-window-closed:null"});
  EXPECT_EQ(host.window->url, "https://b.test/");
}

// With nothing open the command succeeds, prints nothing and asks the host for neither a close nor
// a destroy.
TEST(CloseOutputWindow, NoWindowIsNoError) {
  FakeHost host;
  std::string out = capture([&] { EXPECT_TRUE(close_output_window(host)); });
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(host.calls.empty());
}
