#include "platform/system/credential_store.hpp"

#include <memory>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/system/credential_lane.hpp"

namespace pellix {

CredentialError credential_platform_failure(std::string_view cause) {
  return {CredentialErrorKind::PlatformFailure, fmt::format("Platform secure storage failure: {}", cause)};
}
CredentialError credential_no_access(std::string_view cause) {
  return {CredentialErrorKind::NoStorageAccess, fmt::format("Couldn't access platform secure storage: {}", cause)};
}
CredentialError credential_no_answer(std::chrono::seconds allowed) {
  return credential_platform_failure(
      fmt::format("the credential store did not answer within {} seconds", allowed.count()));
}
CredentialError credential_no_entry() {
  return {CredentialErrorKind::NoEntry, "No matching entry found in secure storage"};
}
CredentialError credential_bad_encoding() { return {CredentialErrorKind::BadEncoding, "Data is not UTF-8 encoded"}; }
CredentialError credential_too_long(std::string_view attribute, std::size_t limit) {
  return {CredentialErrorKind::TooLong,
          fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}
CredentialError credential_invalid(std::string_view attribute, std::string_view reason) {
  return {CredentialErrorKind::Invalid, fmt::format("Attribute {} is invalid: {}", attribute, reason)};
}
CredentialError credential_ambiguous(std::size_t count, std::string_view items) {
  return {CredentialErrorKind::Ambiguous, fmt::format("Entry is matched by {} credentials: {}", count, items)};
}

namespace {

// Items are matched by their attributes alone, so an entry written by another tool under
// the same service and username is the same entry.
const SecretSchema& generic_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// A locked collection or a dismissed unlock prompt means the store is there but closed to
// us; anything else (no bus, no service on the bus, a D-Bus error) is a platform failure.
CredentialError from_gerror(GError* raw) {
  std::unique_ptr<GError, ErrorFree> error(raw);
  std::string cause = error->message ? error->message : "unknown error";
  if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return credential_no_access(cause);
  return credential_platform_failure(cause);
}

// The deadline of the lane's call this thread runs for, if any. Past it the store is not asked
// any more, and a store call cut short by it is the store's silence, not a dismissed prompt.
class CallBound {
 public:
  CallBound() : bound_(detail::current_credential_call()) {}
  GCancellable* cancellable() const { return bound_ ? bound_->cancellable : nullptr; }
  bool passed() const { return bound_ && g_cancellable_is_cancelled(bound_->cancellable); }
  CredentialError no_answer() const { return credential_no_answer(bound_->allowed); }
  CredentialError failure(GError* raw) const {
    if (!passed()) return from_gerror(raw);
    g_error_free(raw);
    return no_answer();
  }

 private:
  const detail::CredentialCallBound* bound_;
};

bool valid_utf8(std::string_view text) {
  // g_utf8_validate_len refuses NUL bytes, which D-Bus strings cannot carry either.
  return g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

CredentialResult<CredentialEntry> CredentialEntry::open(std::string service, std::string user) {
  // D-Bus carries attributes as UTF-8 strings; anything else would abort inside GLib.
  if (!valid_utf8(service)) return tl::unexpected(credential_invalid("service", "not UTF-8 text"));
  if (!valid_utf8(user)) return tl::unexpected(credential_invalid("username", "not UTF-8 text"));
  return CredentialEntry(std::move(service), std::move(user));
}

CredentialResult<std::string> CredentialEntry::read() const {
  const CallBound bound;
  if (bound.passed()) return tl::unexpected(bound.no_answer());
  GError* error = nullptr;
  std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
      &generic_schema(), bound.cancellable(), &error, "service", service_.c_str(), "username", user_.c_str(), nullptr));
  if (error) return tl::unexpected(bound.failure(error));
  if (!value) return tl::unexpected(credential_no_entry());
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string secret(data, length);
  if (!valid_utf8(secret)) return tl::unexpected(credential_bad_encoding());
  return secret;
}

CredentialResult<void> CredentialEntry::write(std::string_view secret) const {
  const CallBound bound;
  if (bound.passed()) return tl::unexpected(bound.no_answer());
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label = fmt::format("{}@{}", user_, service_);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(&generic_schema(), SECRET_COLLECTION_DEFAULT,
                                                            label.c_str(), value.get(), bound.cancellable(), &error,
                                                            "service", service_.c_str(), "username", user_.c_str(),
                                                            nullptr);
  if (error) return tl::unexpected(bound.failure(error));
  if (!stored) return tl::unexpected(credential_platform_failure("the item was not stored"));
  return {};
}

CredentialResult<void> CredentialEntry::remove() const {
  const CallBound bound;
  if (bound.passed()) return tl::unexpected(bound.no_answer());
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(&generic_schema(), bound.cancellable(), &error, "service",
                                                      service_.c_str(), "username", user_.c_str(), nullptr);
  if (error) return tl::unexpected(bound.failure(error));
  if (!removed) return tl::unexpected(credential_no_entry());
  return {};
}

}  // namespace pellix
