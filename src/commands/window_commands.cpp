#include "commands/registry.hpp"
#include "dispatcher.hpp"

namespace pellix {

void register_window_commands(CommandTable& /*table*/) {}

}  // namespace pellix
