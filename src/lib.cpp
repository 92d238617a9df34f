#include "lib.hpp"

namespace pellix {

void run(int, char**) {}

}  // namespace pellix
