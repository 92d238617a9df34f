#pragma once
// How the process's allocator gives memory back to the system.

#include <cstddef>

namespace pellix {

// Blocks of at least this size are mapped each on its own and unmapped when freed.
inline constexpr std::size_t kLargeBlockBytes = 512 * 1024;

// Fixes the allocator's threshold for mapping a block on its own at kLargeBlockBytes. The
// allocator otherwise raises that threshold (up to 32 MiB) each time such a block is freed,
// after which large blocks come from the arena of the thread that asked: a large response
// body read on the blocking pool's threads then leaves each of their arenas resident, with
// no way to give it back. Called once at start-up, before other threads exist.
void return_large_blocks_to_system();

}  // namespace pellix
