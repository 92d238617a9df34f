#pragma once
// The session bus's side of running once per user and session: registering the application
// without waiting long on a first instance that does not answer, and finding that instance.
// GLib types are declared, not included.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

typedef struct _GApplication GApplication;
typedef struct _GError GError;

namespace pellix {

// How long a start waits for the instance that owns the application's name.
struct RegisterWaits {
  std::chrono::milliseconds note_after;
  std::chrono::milliseconds give_up_after;
};

enum class Registration { Done, Failed, NotAnswered };

// g_application_register(). Becoming the second instance asks the first to describe its
// actions, which waits as long as the first's main loop does not run: once note_after has
// passed without an answer, `note` is called (on another thread), and at give_up_after the
// registration is abandoned. `error` is set unless it is Done.
Registration register_application(GApplication* app, RegisterWaits waits, const std::function<void()>& note,
                                  GError** error);

// The owner of a name on the session bus, as the bus itself tells it (a process that does not
// answer still owns its names): nullopt when the name has none or there is no bus; its
// process id where the bus gives it.
struct BusNameOwner {
  std::optional<std::uint32_t> pid;
};
std::optional<BusNameOwner> session_bus_name_owner(const std::string& name);

}  // namespace pellix
