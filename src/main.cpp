#include "shell/run.hpp"

int main(int argc, char** argv) {
  pellix::run(argc, argv);
  return 0;
}
