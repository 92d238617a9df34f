/*
 * Runs a D-Bus daemon of the test's own, apart from the user's session bus, and holds the helpers
 * that start and end such child processes. The constructor writes a configuration into a new
 * temporary folder, starts the daemon with its output on a pipe and reads the address it prints. A
 * step that fails leaves the address empty and sets the error text, and the destructor still
 * cleans up whatever was made. Waiting for a name's owner uses a separate connection to that
 * address.
 */
#include "support/private_bus.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.hpp"

namespace pellix::test {

namespace {

// Any client may own any name here, so a test can stand in for a well-known service.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Done here because execve() does not search PATH. A name with a slash is returned as it is; an
// empty result means nothing executable was found.
std::string on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // The end of the string closes the last entry: "/usr/bin:/bin" gives 0 to 8, then 9 to 13, and
    // start becomes 14, which ends the loop.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The first line the bus prints (its address), waiting at most 5 s.
std::string read_address(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (text.find('\n') == std::string::npos) {
    // Worked out anew each round, so output that arrives in pieces or an interrupted poll cannot
    // stretch the wait past the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

// Starts a child that the kernel kills when the thread that called this ends, so that thread must
// outlive the child's use. A negative descriptor means /dev/null, and stderr goes there in any
// case. Returns -1 when the program is not found or the fork fails; a failed exec still returns a
// pid, and that child exits with 127.
pid_t spawn_tied(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                 int stdin_fd, int stdout_fd) {
  const std::string program = argv.empty() ? std::string() : on_path(argv[0]);
  if (program.empty()) return -1;
  // Everything the child needs is made before the fork: between fork and exec it may only
  // make system calls, as the test's other threads may hold the allocator's locks.
  std::vector<std::string> env_strings = environment_with(env);
  // These pointers lead into env_strings, which must not change until the exec.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const int in = stdin_fd >= 0 ? stdin_fd : null_fd;
  const int out = stdout_fd >= 0 ? stdout_fd : null_fd;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The parent may have died before prctl() took effect, and then no signal would come; a
    // changed parent pid shows that.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // dup2() leaves close-on-exec off on the copies, so they outlast the exec while the originals
    // close.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(null_fd, 2) < 0) ::_exit(127);
    ::execve(program.c_str(), argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  return pid;
}

void end_process(pid_t pid, std::chrono::milliseconds grace) {
  // kill() with 0 or -1 would signal the test's own process group or every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);  // a stopped process would not see SIGTERM until continued
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  // 0 means the child still runs. The call that sees it end also reaps it, so no zombie is left.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PrivateBus::PrivateBus() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pellix-bus-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  // Kept as soon as the folder exists, so the destructor removes it even if a later step fails.
  folder_ = pattern;
  const std::string config = folder_ + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << kBusConfig;

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // --nofork keeps the daemon in the process we started, so pid_ is the one to end later.
  pid_ = spawn_tied({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, {}, -1, out[1]);
  ::close(out[1]);
  if (pid_ <= 0) {
    ::close(out[0]);
    error_ = "dbus-daemon could not be started";
    return;
  }
  // Our copy of the write end is closed by now, so a daemon that exits early gives end of file
  // here instead of a 5 s wait.
  std::string address = read_address(out[0]);
  ::close(out[0]);
  if (address.empty()) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  address_ = std::move(address);
}

PrivateBus::~PrivateBus() {
  // The daemon goes first, as its configuration lies in the folder.
  end_process(pid_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool PrivateBus::wait_for_owner(const char* name, std::chrono::milliseconds timeout) const {
  if (address_.empty()) return false;
  GError* failure = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (!connection) {
    g_error_free(failure);
    return false;
  }
  bool owned = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only between calls, and one call may take up to 2 s, so the wait can
  // overrun the timeout by about that much. A failed call counts as not owned and is tried again.
  while (!owned && std::chrono::steady_clock::now() < deadline) {
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
      owned = has;
    }
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return owned;
}

}  // namespace pellix::test
