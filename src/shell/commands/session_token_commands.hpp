#pragma once
// socket_url and the session-token commands, with the settings of the API client they make
// for every call (tests shorten the sign-in poll).
#include "tokens/norvu_api.hpp"

namespace pellix {
class CommandTable;

void register_session_token_commands(CommandTable& table, const ServiceClientSettings& settings);

}  // namespace pellix
