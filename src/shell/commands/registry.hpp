#pragma once
// Each group of commands registers its bodies with the table; make_command_table() gathers
// them all. The table itself knows no command.
namespace pellix {
class CommandTable;

void register_osc_commands(CommandTable& table);            // send_osc, set_osc_settings
void register_ws_server_commands(CommandTable& table);      // ws_server_start/stop/status
void register_session_commands(CommandTable& table);        // ws_connect, ws_get_state, ws_disconnect,
                                                            // ws_send_to_layout, rate limiter config
void register_token_commands(CommandTable& table);          // QE token commands, fetch_token_from_url
void register_endpoint_commands(CommandTable& table);       // osc_server_*, http_poller_*
void register_session_token_commands(CommandTable& table);  // socket_url and the session-token commands
void register_window_commands(CommandTable& table);         // get_monitors, open/close_output_window

// Every command of the program, registered by the groups above.
CommandTable make_command_table();
}  // namespace pellix
