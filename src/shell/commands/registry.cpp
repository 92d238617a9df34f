/*
 * Passes one local table by reference through the seven registration functions in turn, then
 * returns the filled table by value.
 */
#include "shell/commands/registry.hpp"

#include "shell/command_table.hpp"

namespace pellix {

CommandTable make_command_table() {
  CommandTable table;
  register_osc_commands(table);
  register_ws_server_commands(table);
  register_session_commands(table);
  register_token_commands(table);
  register_endpoint_commands(table);
  register_session_token_commands(table);
  register_window_commands(table);
  return table;
}

}  // namespace pellix
