/*
 * Registers the application under a time limit and asks the session bus who owns a name. The
 * registration blocks the calling thread, so a second thread keeps the time and cancels the call
 * through a shared cancellable. The mutex guards the flag that tells this thread the call has
 * returned. The owner lookup talks to the bus daemon with its own short timeout and reports any
 * failed step as an absent value.
 */
#include "framework/gtk/single_instance.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <gio/gio.h>

namespace pellix {

namespace {

constexpr int bus_call_timeout_ms = 2000;

// One call to the bus itself, which answers whatever its clients do.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                     bus_call_timeout_ms, nullptr, nullptr);
}

}  // namespace

Registration register_application(GApplication* app, RegisterWaits waits, const std::function<void()>& note,
                                  GError** error) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable ended;
  bool registered = false;
  std::thread watch;
  try {
    watch = std::thread([&] {
      std::unique_lock lock(mutex);
      // The flag is tested before sleeping, so a registration that ended before this thread got
      // here is not missed. With waits of 1000 and 5000 ms, the note comes after 1 s and the
      // second wait lasts the other 4 s.
      if (ended.wait_for(lock, waits.note_after, [&] { return registered; })) return;
      // Released while the callback runs, so that the registering thread can still set the flag.
      lock.unlock();
      note();
      lock.lock();
      if (ended.wait_for(lock, waits.give_up_after - waits.note_after, [&] { return registered; })) return;
      g_cancellable_cancel(cancellable);
    });
  } catch (const std::system_error&) {
    // Without a thread to watch it, the registration waits as long as GLib lets it.
  }
  const bool done = g_application_register(app, cancellable, error);
  {
    std::lock_guard lock(mutex);
    registered = true;
  }
  ended.notify_one();
  // The thread uses this function's locals and the cancellable, so it must end before they go.
  if (watch.joinable()) watch.join();
  const bool abandoned = g_cancellable_is_cancelled(cancellable);
  g_object_unref(cancellable);
  // Success is tested first, as the cancel can arrive just after the registration succeeded.
  if (done) return Registration::Done;
  return abandoned ? Registration::NotAnswered : Registration::Failed;
}

std::optional<BusNameOwner> session_bus_name_owner(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  GVariant* owner = call_bus(bus, "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)");
  if (owner == nullptr) {
    g_object_unref(bus);
    return std::nullopt;
  }
  const gchar* unique_name = nullptr;
  // "&s" borrows the string from the reply, which therefore stays referenced until the process id
  // call is done.
  g_variant_get(owner, "(&s)", &unique_name);
  BusNameOwner found;
  if (GVariant* pid = call_bus(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", unique_name), "(u)")) {
    guint32 value = 0;
    g_variant_get(pid, "(u)", &value);
    found.pid = value;
    g_variant_unref(pid);
  }
  g_variant_unref(owner);
  g_object_unref(bus);
  return found;
}

}  // namespace pellix
