#pragma once
// Runs this same test program again in a child process, with a filter and extra
// environment, and reports how it ended. Used where a test needs a process-wide condition
// that the parent cannot undo (a D-Bus address, once libsecret has connected).
#include <string>
#include <utility>
#include <vector>

namespace pellix::test {

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// This process's environment with `env` added, each entry replacing one of the same name.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& env);

// Runs /proc/self/exe with --gtest_filter=`filter` and `env` added to (or replacing in) the
// current environment; waits at most `timeout_seconds`, then kills it.
ChildResult run_self(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env,
                     int timeout_seconds = 60);

}  // namespace pellix::test
