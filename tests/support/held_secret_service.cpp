#include "support/held_secret_service.hpp"

#include <gio/gio.h>

namespace pellix::test {

namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";

}  // namespace

HeldSecretService::HeldSecretService() {
  if (bus_.address().empty()) {
    error_ = bus_.error();
    return;
  }
  const std::string& address = bus_.address();

  GError* failure = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (!connection_) {
    error_ = std::string("connect: ") + failure->message;
    g_error_free(failure);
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
  address_ = address;
}

HeldSecretService::~HeldSecretService() {
  release();
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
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

}  // namespace pellix::test
