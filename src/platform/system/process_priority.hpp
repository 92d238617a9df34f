#pragma once
// The scheduling priority of the processes this one starts.
#include <cstddef>
#include <string_view>

namespace pellix {

// Lowers every thread of each child process of this one whose name (as the system keeps it, at
// most 15 characters) is `name` to at least the niceness `nice`; a thread already lower stays
// as it is. Threads that those threads start later take their niceness with them. Returns how
// many threads were lowered; one that ends meanwhile or refuses is skipped.
std::size_t lower_child_processes(std::string_view name, int nice);

}  // namespace pellix
