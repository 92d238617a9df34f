#include "support/service_fixture.hpp"

#include <chrono>

#include "platform/codec/jwt.hpp"

#include "platform/system/credential_store.hpp"
#include "support/session_tokens.hpp"

namespace pellix::testing {

namespace {

CredentialEntry session_entry() {
  auto entry = CredentialEntry::open("NorvuAPI", "User");
  if (!entry) ADD_FAILURE() << "credential entry: " << entry.error().description;
  return std::move(*entry);
}

}  // namespace

std::string everything(const CapturedOutput& output) { return output.out() + output.err(); }

void ServiceFixture::SetUp() {
  setenv("NORVU_API_URL", service_.base_url().c_str(), 1);
  unsetenv("NORVU_SOCKET_URL");
  browser_.emplace();
  // An earlier run may have left a token behind. Having no entry is the normal case; any other
  // error stops the test here.
  auto removed = session_entry().remove();
  if (!removed && removed.error().kind != CredentialErrorKind::NoEntry)
    FAIL() << "cannot reach the credential store (run under scripts/with-keyring.sh): " << removed.error().description;
  secrets_.push_back(kTestApiKey);
  // Started last, so that a failure reported above still reaches the real output.
  output_.emplace();
}

void ServiceFixture::TearDown() {
  if (!output_) return;
  // Copied now, since the capture is gone by the time the secrets are searched for.
  const std::string all = everything(*output_);
  if (HasFailure()) output_->dump();
  // Reported once the capture has ended, so that the report reaches the log.
  output_.reset();
  for (const auto& secret : secrets_) {
    EXPECT_EQ(all.find(secret), std::string::npos) << "a secret was printed";
  }
  browser_.reset();
  unsetenv("NORVU_API_URL");
  unsetenv("NORVU_SOCKET_URL");
  (void)session_entry().remove();
}

ServiceClientSettings ServiceFixture::settings() const {
  ServiceClientSettings s;
  s.api_key = kTestApiKey;
  s.poll_interval = std::chrono::milliseconds(100);
  return s;
}

std::string ServiceFixture::secret(std::string token) {
  secrets_.push_back(token);
  return token;
}

// The expiry is relative to now: 3600 gives a token good for an hour, a negative value one that
// has already expired.
std::string ServiceFixture::session_token(std::string_view type, std::string_view id, std::int64_t exp_from_now) {
  return secret(make_session_token(type, id, unix_now() + exp_from_now));
}

std::optional<std::string> ServiceFixture::stored_token() const {
  auto stored = session_entry().read();
  if (!stored) return std::nullopt;
  return *stored;
}

void ServiceFixture::store_token(const std::string& token) const {
  auto written = session_entry().write(token);
  // A failed ASSERT leaves only this function; the calling test runs on.
  ASSERT_TRUE(written) << written.error().description;
}

// Names are compared exactly, case included, so a test also sees how the client spelled them.
std::vector<std::string> ServiceFixture::header_values(const ServiceRequest& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : request.headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

int ServiceFixture::header_position(const ServiceRequest& request, std::string_view name) {
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    if (request.headers[i].first == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace pellix::testing
