#pragma once
// A D-Bus session bus of the test's own: a dbus-daemon without service files, so that a name
// nobody owns stays unowned and the bus starts nothing in its place (above all no keyring
// daemon over the user's own keyring). Its processes, and those spawn_tied() starts, are tied
// to the test's process: they are killed when it ends, however it ends.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace pellix::test {

// Starts `argv` (argv[0] found on PATH) with `env` added to (or replacing in) this process's
// environment, standard input and output from the given descriptors (-1: /dev/null), and
// SIGKILL as its parent-death signal. Returns -1 when it could not be started.
pid_t spawn_tied(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                 int stdin_fd = -1, int stdout_fd = -1);

// Ends a process spawn_tied() started: SIGTERM, and SIGKILL after `grace`; waits for it.
void end_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

class PrivateBus {
 public:
  // Starts the bus; address() is empty when it could not (error() says why).
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }
  // The folder the bus's configuration lives in, removed with the bus.
  const std::string& folder() const { return folder_; }
  // Whether `name` gets an owner on the bus within `timeout`.
  bool wait_for_owner(const char* name, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string folder_;
  std::string address_;
  std::string error_;
};

}  // namespace pellix::test
