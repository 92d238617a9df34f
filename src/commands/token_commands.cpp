#include "commands/registry.hpp"
#include "dispatcher.hpp"

namespace pellix {

void register_token_commands(CommandTable& /*table*/) {}

}  // namespace pellix
