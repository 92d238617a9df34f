/*
 * Pins the exact not-found text and that a name with a trailing blank is absent.
 */
#include <gtest/gtest.h>

#include "dispatcher.hpp"

TEST(CommandTable, UnknownNameIsNotHandled) {
  pellix::CommandTable table;
  EXPECT_FALSE(table.contains("send_osc "));
  EXPECT_EQ(pellix::command_not_found("Send_osc"), "Command Send_osc not found");
}
