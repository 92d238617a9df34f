#include "commands/registry.hpp"
#include "dispatcher.hpp"

namespace pellix {

void register_osc_commands(CommandTable& /*table*/) {}

}  // namespace pellix
