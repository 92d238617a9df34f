#pragma once
// A stand-in for the user's browser: a script named by BROWSER for as long as the object
// lives, which records each URL it is asked to open, one line per call, together with the
// number of arguments it got. It never opens anything.
#include <string>
#include <vector>

namespace pellix::testing {

class BrowserStandIn {
 public:
  BrowserStandIn();
  ~BrowserStandIn();
  BrowserStandIn(const BrowserStandIn&) = delete;
  BrowserStandIn& operator=(const BrowserStandIn&) = delete;

  // Each call as "<argument count> <first argument>", in order; waits up to two seconds for
  // at least `expected` calls, since the script runs on its own.
  std::vector<std::string> calls(std::size_t expected = 0) const;
  const std::string& directory() const { return dir_; }

 private:
  std::string dir_;
  std::string record_;
};

}  // namespace pellix::testing
