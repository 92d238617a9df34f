/*
 * Starts gnome-keyring-daemon on a private bus and can halt it with signals. The constructor goes
 * step by step, and the first failure sets error_ and returns with address_ still empty. stop()
 * and resume() signal the daemon directly, so the bus itself keeps running.
 */
#include "support/stoppable_keyring.hpp"

#include <filesystem>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace pellix::test {

StoppableKeyring::StoppableKeyring() {
  if (bus_.address().empty()) {
    error_ = bus_.error();
    return;
  }
  // The daemon's keyrings and control socket live in a home of its own, beside the bus's
  // configuration, never in the user's.
  home_ = bus_.folder() + "/keyring";
  const std::string data = home_ + "/data";
  const std::string runtime = home_ + "/run";
  std::error_code failed;
  std::filesystem::create_directories(data, failed);
  std::filesystem::create_directories(runtime, failed);
  if (failed) {
    error_ = "the keyring's folders could not be made";
    return;
  }
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, failed);

  // Close-on-exec keeps the pipe's ends out of other programs started meanwhile; a stray write end
  // would keep the daemon from seeing the end of its input.
  int password[2];
  if (::pipe2(password, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  daemon_ = spawn_tied({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       {{"HOME", home_},
                        {"XDG_DATA_HOME", data},
                        {"XDG_RUNTIME_DIR", runtime},
                        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}},
                       password[0]);
  ::close(password[0]);
  if (daemon_ <= 0) {
    ::close(password[1]);
    error_ = "gnome-keyring-daemon could not be started";
    return;
  }
  // The unlock password, read up to the end of its input.
  [[maybe_unused]] const ssize_t written = ::write(password[1], "x", 1);
  ::close(password[1]);
  if (!bus_.wait_for_owner("org.freedesktop.secrets", std::chrono::seconds(10))) {
    error_ = "gnome-keyring-daemon did not take the Secret Service's name";
    return;
  }
  // Set last, so a non-empty address means the daemon owns its name.
  address_ = bus_.address();
}

// Runs before bus_ is destroyed, so the daemon ends while its bus is still there.
StoppableKeyring::~StoppableKeyring() { end_process(daemon_); }

void StoppableKeyring::stop() {
  // The check matters: kill() with -1 would signal every process this one may signal.
  if (daemon_ > 0) ::kill(daemon_, SIGSTOP);
}

void StoppableKeyring::resume() {
  if (daemon_ > 0) ::kill(daemon_, SIGCONT);
}

}  // namespace pellix::test
