#include "support/held_secret_service.hpp"

#include <chrono>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellix::test {

namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";

// The first line the bus prints (its address), waiting at most 5 s.
std::string read_address(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

HeldSecretService::HeldSecretService() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = "dbus-daemon";
  std::string session = "--session", nofork = "--nofork", print = "--print-address";
  char* argv[] = {program.data(), session.data(), nofork.data(), print.data(), nullptr};
  const int spawned = posix_spawnp(&bus_pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    bus_pid_ = -1;
    ::close(out[0]);
    error_ = "dbus-daemon could not be started";
    return;
  }
  std::string address = read_address(out[0]);
  ::close(out[0]);
  if (address.empty()) {
    error_ = "dbus-daemon printed no address";
    stop_bus();
    return;
  }

  GError* failure = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (!connection_) {
    error_ = std::string("connect: ") + failure->message;
    g_error_free(failure);
    stop_bus();
    return;
  }
  g_dbus_connection_add_filter(
      connection_,
      [](GDBusConnection* c, GDBusMessage* m, gboolean incoming, gpointer self) {
        return filter(c, m, incoming, self);
      },
      this, nullptr);
  // Flag 4: do not queue; the name is ours at once or not at all.
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kServiceName, 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  if (!reply) {
    error_ = std::string("RequestName: ") + failure->message;
    g_error_free(failure);
    return;
  }
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  if (outcome != 1) {  // 1: primary owner
    error_ = "the service name was not ours";
    return;
  }
  address_ = std::move(address);
}

HeldSecretService::~HeldSecretService() {
  release();
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  stop_bus();
}

std::size_t HeldSecretService::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void HeldSecretService::release() {
  std::vector<GDBusMessage*> held;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    held.swap(held_);
  }
  for (GDBusMessage* call : held) {
    GDBusMessage* answer = g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.Failed", "released");
    g_dbus_connection_send_message(connection_, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(answer);
    g_object_unref(call);
  }
}

// Runs on the connection's own thread. A held call is dropped from the connection's handling
// (nothing answers it) and kept for release(); once released, calls go on to the connection,
// which answers them with an error, as no object is registered.
GDBusMessage* HeldSecretService::filter(GDBusConnection*, GDBusMessage* message, int incoming, void* self) {
  auto* service = static_cast<HeldSecretService*>(self);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  std::lock_guard lock(service->mutex_);
  if (service->released_) return message;
  service->held_.push_back(message);  // the filter's reference becomes ours
  return nullptr;
}

void HeldSecretService::stop_bus() {
  if (bus_pid_ <= 0) return;
  ::kill(bus_pid_, SIGTERM);
  int status = 0;
  ::waitpid(bus_pid_, &status, 0);
  bus_pid_ = -1;
}

}  // namespace pellix::test
