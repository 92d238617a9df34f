#pragma once
// Tests that use the credential store run under scripts/with-keyring.sh (CI runs every test
// there); run bare, they are skipped rather than failed.
#include <cstdlib>

#include <gtest/gtest.h>

namespace pellix::test {

inline bool keyring_available() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

}  // namespace pellix::test

#define PELLIX_REQUIRE_KEYRING()                                                         \
  do {                                                                                   \
    if (!::pellix::test::keyring_available()) GTEST_SKIP() << "needs scripts/with-keyring.sh"; \
  } while (0)
