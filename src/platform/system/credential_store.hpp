#pragma once
// The system's credential store, one entry per (service, user) pair, kept by the Secret
// Service over D-Bus (libsecret) under a generic schema with the attributes "service" and
// "username". Every call is synchronous and may wait for the D-Bus peer without a bound (a
// locked keyring waits for its unlock prompt): call it through run_credential_call(), never
// on the main loop nor directly on an async-runtime worker. There, each call keeps to the
// deadline of the lane's call it runs for (see credential_lane.hpp); elsewhere it has none.
#include <chrono>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace pellix {

enum class CredentialErrorKind {
  PlatformFailure,  // the store answered with an error, or could not be reached at all
  NoStorageAccess,  // the store is there but refused access (locked collection, dismissed prompt)
  NoEntry,          // no entry for this service and user
  BadEncoding,      // the stored secret is not UTF-8 text
  TooLong,          // an attribute exceeds the store's limit
  Invalid,          // an attribute is unusable
  Ambiguous,        // several entries match
};

struct CredentialError {
  CredentialErrorKind kind;
  // The store's description, one of the texts below; safe to show (never holds a secret).
  std::string description;
};

template <class T>
using CredentialResult = tl::expected<T, CredentialError>;

// The descriptions, by kind.
CredentialError credential_platform_failure(std::string_view cause);  // "Platform secure storage failure: {}"
CredentialError credential_no_access(std::string_view cause);  // "Couldn't access platform secure storage: {}"
// A platform failure: "Platform secure storage failure: the credential store did not answer within {} seconds"
CredentialError credential_no_answer(std::chrono::seconds allowed);
CredentialError credential_no_entry();                         // "No matching entry found in secure storage"
CredentialError credential_bad_encoding();                     // "Data is not UTF-8 encoded"
CredentialError credential_too_long(std::string_view attribute, std::size_t limit);
CredentialError credential_invalid(std::string_view attribute, std::string_view reason);
CredentialError credential_ambiguous(std::size_t count, std::string_view items);

// One entry of the store, addressed by service and user. Opening touches nothing; the
// entry need not exist until write().
class CredentialEntry {
 public:
  static CredentialResult<CredentialEntry> open(std::string service, std::string user);

  // The stored secret; NoEntry when there is none.
  CredentialResult<std::string> read() const;
  // Stores `secret`, replacing any earlier value of this entry.
  CredentialResult<void> write(std::string_view secret) const;
  // Deletes the entry; NoEntry when there was none.
  CredentialResult<void> remove() const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  CredentialEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

}  // namespace pellix
