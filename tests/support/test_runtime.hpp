#pragma once
// One async runtime for a whole test program. A runtime destroyed right after a task's
// answer could still be receiving that answer's completion from a blocking-pool thread,
// so tests share one that lives until the program ends (the pool, made later, ends first).
#include "platform/async/runtime.hpp"

namespace pellix::test {

inline Runtime& test_runtime() {
  static Runtime runtime(2);
  return runtime;
}

}  // namespace pellix::test
