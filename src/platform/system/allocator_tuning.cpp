/*
 * Sets glibc's mmap threshold explicitly, which also disables its dynamic adjustment.
 */
#include "platform/system/allocator_tuning.hpp"

#include <malloc.h>

namespace pellix {

void return_large_blocks_to_system() { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)); }

}  // namespace pellix
