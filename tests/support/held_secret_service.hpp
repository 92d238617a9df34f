#pragma once
// A Secret Service that answers nothing until it is released: what a locked keyring does while
// its unlock prompt stays open. It owns the service's name on a private session bus, so a
// process that points DBUS_SESSION_BUS_ADDRESS at address() before its first credential-store
// call waits in that call for as long as the hold lasts.
#include <mutex>
#include <string>
#include <vector>

#include "support/private_bus.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMessage GDBusMessage;

namespace pellix::test {

class HeldSecretService {
 public:
  // Starts the bus and takes the name; address() is empty when either failed (error() says why).
  HeldSecretService();
  ~HeldSecretService();
  HeldSecretService(const HeldSecretService&) = delete;
  HeldSecretService& operator=(const HeldSecretService&) = delete;

  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }
  // The calls that reached the service and wait for their answer.
  std::size_t held() const;
  // Answers every held call, and every later one, with an error.
  void release();

 private:
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, int incoming, void* self);

  PrivateBus bus_;
  std::string address_;
  std::string error_;
  GDBusConnection* connection_ = nullptr;
  mutable std::mutex mutex_;
  bool released_ = false;
  std::vector<GDBusMessage*> held_;
};

}  // namespace pellix::test
