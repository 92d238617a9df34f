/*
 * Exercises credential entries against a real keyring and against a session bus that cannot be
 * reached. The bus address belongs to the whole process, so the unreachable case runs in a child:
 * StoreUnreachable starts this binary again with a marker variable and a dead address, and the
 * tests that need a keyring skip themselves there. Entries share one service name and differ by
 * user, which keeps the tests apart in the keyring.
 */
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/system/credential_store.hpp"
#include "support/child_process.hpp"
#include "support/keyring.hpp"

namespace pellix {
namespace {

bool in_child() { return std::getenv("PELLIX_CREDENTIAL_CHILD") != nullptr; }

// Opening has to succeed for every name passed here, since the result is dereferenced; the refused
// name is tested on CredentialEntry::open directly.
CredentialEntry entry(const char* user) {
  auto opened = CredentialEntry::open("PellixCredentialTest", user);
  EXPECT_TRUE(opened);
  return *opened;
}

TEST(CredentialStore, StoreReplaceReadAndDelete) {
  PELLIX_REQUIRE_KEYRING();
  if (in_child()) GTEST_SKIP();
  // A run that stopped midway can leave this entry behind, so it is removed first. The result is
  // ignored because removing a missing entry is an error.
  const CredentialEntry e = entry("roundtrip");
  (void)e.remove();
  ASSERT_TRUE(e.write("first value"));
  EXPECT_EQ(e.read().value_or("?"), "first value");
  // Written over the first value with no removal between, so the read must find the new one. C3 A9
  // is a two-byte letter, which has to come back unchanged.
  ASSERT_TRUE(e.write("second \xC3\xA9 value"));
  EXPECT_EQ(e.read().value_or("?"), "second \xC3\xA9 value");
  // Another user of the same service is another entry.
  const CredentialEntry other = entry("roundtrip-other");
  // The first entry still holds its value here, so a lookup by service alone would find it and
  // fail this check.
  EXPECT_EQ(other.read().error().kind, CredentialErrorKind::NoEntry);
  ASSERT_TRUE(e.remove());

  // Both calls run while the table is built, after the removal above, so each must find nothing.
  struct Case {
    const char* name;
    CredentialError error;
  } cases[] = {
      {"read of a missing entry", e.read().error()},
      {"delete of a missing entry", e.remove().error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind, CredentialErrorKind::NoEntry);
    EXPECT_EQ(c.error.description, "No matching entry found in secure storage");
  }
}

TEST(CredentialStore, SecretThatIsNotUtf8IsRefusedOnRead) {
  PELLIX_REQUIRE_KEYRING();
  if (in_child()) GTEST_SKIP();
  const CredentialEntry e = entry("binary");
  // Written past our interface, as another program could.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The length is given because these are raw bytes; FF and FE occur nowhere in valid UTF-8.
  SecretValue* value = secret_value_new("\xFF\xFE", 2, "application/octet-stream");
  GError* error = nullptr;
  // The attributes have to match those the entry looks up, or the read would report NoEntry
  // instead of BadEncoding. The last null ends the attribute list.
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "binary", value, nullptr, &error,
                                                "service", "PellixCredentialTest", "username", "binary", nullptr));
  secret_value_unref(value);
  auto read = e.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialErrorKind::BadEncoding);
  EXPECT_EQ(read.error().description, "Data is not UTF-8 encoded");
  // Removal does not depend on the secret being readable, and it leaves no entry for the next run.
  EXPECT_TRUE(e.remove());
}

TEST(CredentialStore, AttributesThatAreNotUtf8AreRefusedOnOpen) {
  auto opened = CredentialEntry::open("PellixCredentialTest", "\xFF");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, CredentialErrorKind::Invalid);
  EXPECT_EQ(opened.error().description, "Attribute username is invalid: not UTF-8 text");
}

// Runs in a child whose session bus address leads nowhere.
TEST(CredentialStoreUnreachable, EveryCallFailsAtOnceWithThePlatformText) {
  if (!in_child()) GTEST_SKIP() << "runs only as the child of StoreUnreachable";
  // Opening succeeds even with no bus to reach, so the failures below come from the calls
  // themselves.
  const CredentialEntry e = entry("unreachable");
  const std::string text = "Platform secure storage failure: Could not connect: No such file or directory";
  struct Case {
    const char* name;
    CredentialError error;
  } cases[] = {
      {"write", e.write("x").error()},
      {"read", e.read().error()},
      {"delete", e.remove().error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind, CredentialErrorKind::PlatformFailure);
    EXPECT_EQ(c.error.description, text);
  }
}

TEST(CredentialStore, StoreUnreachable) {
  if (in_child()) GTEST_SKIP();
  auto child = test::run_self("CredentialStoreUnreachable.*",
                              {{"PELLIX_CREDENTIAL_CHILD", "1"},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pellix-no-bus"}},
                              30);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // The exit code alone would not do: a child that skipped its test, or matched none, also exits
  // with 0.
  EXPECT_THAT(child.output, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace pellix
