#pragma once
// Calls a command through the table as the interface does and waits, bounded, for its answer:
// the JSON text of the value, "error: " and the error text, or "no answer" when none came.
#include <chrono>
#include <future>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "platform/json/json_writer.hpp"
#include "shell/command_table.hpp"

namespace pellix::testing {

inline std::string call_command(const CommandTable& table, CommandContext& ctx, const std::string& name,
                                const std::string& args = "{}",
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  IpcCall ipc{name, boost::json::parse(args).as_object(), "main",
              [&answered](Answer a) { answered.set_value(std::move(a)); }};
  EXPECT_TRUE(table.invoke(ipc, ctx)) << name;
  if (answer.wait_for(timeout) != std::future_status::ready) return "no answer";
  auto result = answer.get();
  return result ? json_write(*result) : "error: " + result.error();
}

}  // namespace pellix::testing
