#include "commands/registry.hpp"
#include "dispatcher.hpp"

namespace pellix {

void register_session_commands(CommandTable& /*table*/) {}

}  // namespace pellix
