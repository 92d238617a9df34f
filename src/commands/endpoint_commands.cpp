#include "commands/registry.hpp"
#include "dispatcher.hpp"

namespace pellix {

void register_endpoint_commands(CommandTable& /*table*/) {}

}  // namespace pellix
