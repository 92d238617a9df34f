/*
 * Drives the WebSocket server commands through a command table and checks the text that comes
 * back. Each test gets its own fixture, which registers the commands, builds the context they run
 * in and captures the output; call() hands a command name and JSON arguments to the table and
 * returns the answer as text. One test follows the server through start, move to another port and
 * stop, the other starts it on a port that is already held.
 */
#include <chrono>
#include <regex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/app_handle.hpp"
#include "platform/async/runtime.hpp"
#include "routing/osc_output.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"
#include "support/captured_output.hpp"
#include "support/command_call.hpp"
#include "support/free_port.hpp"
#include "support/silent_app.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;
using pellix::testing::free_tcp_port;
using pellix::testing::SilentApp;

class WsServerCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { pellix::register_ws_server_commands(table_); }
  void TearDown() override {
    // Runs while output_ is still capturing, so a failed test's log lines have to be written out
    // here, before the fixture goes.
    if (HasFailure()) output_.dump();
  }

  // The answer as the interface gets it: the JSON text of the value, or the error text.
  std::string call(const std::string& name, const std::string& args = "{}") {
    return pellix::testing::call_command(table_, ctx_, name, args);
  }

  pellix::testing::CapturedOutput output_;
  pellix::Runtime runtime_{2};
  pellix::AppState state_ = pellix::AppState::make();
  SilentApp app_;
  pellix::OscSettings osc_{"127.0.0.1", "9000", false};
  // Built from the four members above it; members are initialised in declaration order, so it must
  // stay below them.
  pellix::CommandContext ctx_{app_, state_, osc_, runtime_};
  pellix::CommandTable table_;
};

// The doubled braces are fmt's escapes for single ones. status_text(false, 80, 0) accepts
// {"running":false,"port":80,"clientCount":0,"localIp":null}; the address is a pattern because it
// depends on the machine.
std::regex status_text(bool running, std::uint16_t port, int clients) {
  return std::regex(fmt::format(R"(\{{"running":{},"port":{},"clientCount":{},"localIp":(null|"\d{{1,3}}(\.\d{{1,3}}){{3}}")\}})",
                                running, port, clients));
}

TEST_F(WsServerCommandsTest, StartStopAndStatusAnswers) {
  EXPECT_TRUE(std::regex_match(call("ws_server_status"), status_text(false, 80, 0))) << "never started";
  const std::uint16_t first = free_tcp_port();
  EXPECT_EQ(call("ws_server_start", fmt::format(R"({{"port":{}}})", first)),
            fmt::format(R"("WebSocket server started on port {}")", first));
  EXPECT_TRUE(std::regex_match(call("ws_server_status"), status_text(true, first, 0)));
  const std::uint16_t second = free_tcp_port();  // picked while the first is held
  EXPECT_EQ(call("ws_server_start", fmt::format(R"({{"port":{}}})", second)),
            fmt::format(R"("WebSocket server started on port {}")", second))
      << "a start while running moves the server";
  EXPECT_TRUE(std::regex_match(call("ws_server_status"), status_text(true, second, 0)));
  EXPECT_EQ(call("ws_server_stop"), R"("WebSocket server stopped")");
  EXPECT_EQ(call("ws_server_stop"), R"("WebSocket server stopped")") << "stopping a stopped server";
  // After a stop the status keeps the port of the last start; it does not go back to 80.
  EXPECT_TRUE(std::regex_match(call("ws_server_status"), status_text(false, second, 0)));
}

// A port another socket holds is the start's error, with the bind's own words, and the
// server does not report running. (The port argument itself: port_args_test.)
TEST_F(WsServerCommandsTest, StartErrors) {
  asio::io_context ioc;
  const std::uint16_t taken = free_tcp_port();
  tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), taken));
  EXPECT_EQ(call("ws_server_start", fmt::format(R"({{"port":{}}})", taken)),
            fmt::format("error: Failed to bind 0.0.0.0:{}: Address already in use", taken));
  EXPECT_EQ(call("ws_server_status").find(R"({"running":false,)"), 0u) << "no failed start reports running";
  EXPECT_NE(output_.err().find(fmt::format("WebSocket server error: Failed to bind 0.0.0.0:{}: ", taken)),
            std::string::npos);
}

}  // namespace
