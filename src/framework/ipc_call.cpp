/*
 * Puts the name into the text exactly as given.
 */
#include "framework/ipc_call.hpp"

#include <fmt/format.h>

namespace pellix {

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace pellix
