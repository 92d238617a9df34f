#pragma once
// The process's limit of open files.
#include <cstdint>
#include <optional>

namespace pellix {

// Raises the soft limit of open files to the hard limit. Every socket is a file: the local
// WebSocket server's clients, the cloud session, HTTP requests and the settings store share
// the one limit, and the usual soft limit of 1,024 is easily reached on a busy network. A
// limit that cannot be raised stays as it was.
void raise_open_file_limit();

// The soft limit of open files now; no value when there is none.
std::optional<std::uint64_t> open_file_limit();

}  // namespace pellix
