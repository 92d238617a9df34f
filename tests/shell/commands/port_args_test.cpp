// Every port the interface hands the program, through the commands that take one: the
// listeners' ports are read as 16-bit numbers before the body runs, and the OSC target's
// port is a text that only the send checks.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "routing/osc_output.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"
#include "support/captured_output.hpp"
#include "support/command_call.hpp"
#include "support/silent_app.hpp"

namespace {

// The output capture is declared first, so it is built before the other members and destroyed
// after them. The context comes after the objects it is made from.
class PortArgsTest : public ::testing::Test {
 protected:
  // The test crosses command groups, so three of them are registered in the one table.
  void SetUp() override {
    pellix::register_ws_server_commands(table_);
    pellix::register_endpoint_commands(table_);
    pellix::register_osc_commands(table_);
  }
  // The captured output is shown only for a failed test; a passing one stays quiet.
  void TearDown() override {
    if (HasFailure()) output_.dump();
  }

  std::string call(const std::string& name, const std::string& args) {
    return pellix::testing::call_command(table_, ctx_, name, args);
  }

  pellix::testing::CapturedOutput output_;
  pellix::Runtime runtime_{2};
  pellix::AppState state_ = pellix::AppState::make();
  pellix::testing::SilentApp app_;
  pellix::OscSettings osc_{"127.0.0.1", "9000", false};
  pellix::CommandContext ctx_{app_, state_, osc_, runtime_};
  pellix::CommandTable table_;
};

TEST_F(PortArgsTest, EachPortIsCheckedWithItsCommandsText) {
  struct Case {
    const char* command;
    const char* args;
    std::string reason;  // after "error: invalid args `port` for command `{command}`: "
  };
  // 65536 is the first value above the 16-bit maximum of 65535, and -1 the first below zero. A
  // text is refused for its type even when its digits would make a valid port, as with "9000".
  const Case listener_cases[] = {
      {"ws_server_start", "{}", "command ws_server_start missing required key port"},
      {"ws_server_start", R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {"ws_server_start", R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {"ws_server_start", R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {"ws_server_start", R"({"port":"9000"})", "invalid type: string \"9000\", expected u16"},
      {"osc_server_start", "{}", "command osc_server_start missing required key port"},
      {"osc_server_start", R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {"osc_server_start", R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {"osc_server_start", R"({"port":"9001"})", "invalid type: string \"9001\", expected u16"},
  };
  for (const auto& c : listener_cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(call(c.command, c.args),
              fmt::format("error: invalid args `port` for command `{}`: {}", c.command, c.reason));
  }
  // Finding the text at position 0 means the status begins with running set to false, so none of
  // the refused starts above left a server behind.
  EXPECT_EQ(call("ws_server_status", "{}").find(R"({"running":false,)"), 0u) << "no refused start runs";
  EXPECT_EQ(call("osc_server_status", "{}").find(R"({"running":false,)"), 0u) << "no refused start runs";

  // The OSC target's port is stored as any text and refused only by the send.
  const char* target_ports[] = {"abc", "70000", " 9000", ""};
  for (const char* port : target_ports) {
    SCOPED_TRACE(fmt::format("OSC target port \"{}\"", port));
    // Doubled braces in a format string stand for single ones. This has to succeed before the send
    // is tried, because the send takes its port from the stored setting.
    ASSERT_EQ(call("set_osc_settings", fmt::format(R"({{"ip":"127.0.0.1","port":"{}","conformArgsToFloat":false}})", port)),
              fmt::format(R"("OSC to 127.0.0.1: {}: false")", port));
    // The ip and the message are valid, which leaves the port as the one cause of failure. It is
    // quoted as stored: " 9000" is refused for its leading blank, not trimmed to 9000.
    EXPECT_EQ(call("send_osc", R"({"address":"/a","args":[1]})"),
              fmt::format("error: Failed to send OSC via UDP: Failed to send UDP: invalid port number \"{}\"", port));
  }
}

}  // namespace
