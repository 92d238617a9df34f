#include <cstdio>
#include <cstdlib>

#include "platform/system/line_writer.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) {
  pellix::run(argc, argv);
  // The application, its runtime and its plugins are gone (pending store writes included).
  // Blocking work that may still run on other threads (an HTTP request of up to 30 s, a
  // keyring call, a sign-in that polls) is abandoned with the process instead of waited for,
  // and the static objects it may still be using are not destroyed under it. The last lines
  // get a moment to go out, but a reader that takes none does not hold the exit.
  pellix::flush_lines();
  std::fflush(nullptr);
  std::_Exit(0);
}
