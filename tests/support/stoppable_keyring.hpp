#pragma once
// A Secret Service of the test's own that can fall silent: gnome-keyring-daemon, unlocked, on a
// private session bus. stop() halts the daemon (SIGSTOP) with its name still owned, so every
// call waits for an answer that does not come, as with a hung keyring; resume() lets it answer
// again, the calls it missed first. The daemon is continued and ended with the object, and
// killed with the test's process if that ends first, so no test leaves it stopped.
//
// A process uses it by pointing DBUS_SESSION_BUS_ADDRESS at address() before its first
// credential-store call (libsecret keeps the first bus it connects to).
#include <string>

#include <sys/types.h>

#include "support/private_bus.hpp"

namespace pellix::test {

class StoppableKeyring {
 public:
  // Starts the bus and the daemon; address() is empty when either failed (error() says why).
  StoppableKeyring();
  ~StoppableKeyring();
  StoppableKeyring(const StoppableKeyring&) = delete;
  StoppableKeyring& operator=(const StoppableKeyring&) = delete;

  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }
  void stop();
  void resume();

 private:
  PrivateBus bus_;
  std::string home_;
  pid_t daemon_ = -1;
  std::string address_;
  std::string error_;
};

// Resumes the keyring when it goes, on every path out of a test (a failed ASSERT included).
class ResumeOnExit {
 public:
  explicit ResumeOnExit(StoppableKeyring& keyring) : keyring_(keyring) {}
  ~ResumeOnExit() { keyring_.resume(); }
  ResumeOnExit(const ResumeOnExit&) = delete;
  ResumeOnExit& operator=(const ResumeOnExit&) = delete;

 private:
  StoppableKeyring& keyring_;
};

}  // namespace pellix::test
