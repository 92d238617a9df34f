#include "commands/registry.hpp"
#include "dispatcher.hpp"

namespace pellix {

void register_ws_server_commands(CommandTable& /*table*/) {}

}  // namespace pellix
