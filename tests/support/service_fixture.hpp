#pragma once
// What the tests of the API client and of the session-token commands share: a fake layout
// service that NORVU_API_URL points at, a browser stand-in, the session-token entry of the
// real credential store emptied before each test, and the process's output captured, with a
// check at the end that no token and no API key was ever written to it.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/browser_stand_in.hpp"
#include "support/captured_output.hpp"
#include "support/fake_layout_service.hpp"
#include "tokens/norvu_api.hpp"

namespace pellix::testing {

// The text of both streams.
std::string everything(const CapturedOutput& output);

// A capture for one case of a table: once the test has failed, what it took (the failure
// reports included) is handed on to the capture around it, which shows it at the end.
class CaseCapture : public CapturedOutput {
 public:
  ~CaseCapture() {
    if (::testing::Test::HasFailure()) dump();
  }
};

inline constexpr const char* kTestApiKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Client settings with the test's API key and a short poll.
  ServiceClientSettings settings() const;

  // The token is one that must never be printed.
  std::string secret(std::string token);
  std::string session_token(std::string_view type, std::string_view id, std::int64_t exp_from_now = 3600);

  // The stored session token, if any (read straight from the credential store).
  std::optional<std::string> stored_token() const;
  void store_token(const std::string& token) const;

  // The header values of a recorded request under `name`, in arrival order.
  static std::vector<std::string> header_values(const ServiceRequest& request, std::string_view name);
  // The position of the first header of that name, or -1.
  static int header_position(const ServiceRequest& request, std::string_view name);

  FakeLayoutService service_;
  std::optional<BrowserStandIn> browser_;
  std::optional<CapturedOutput> output_;
  std::vector<std::string> secrets_;
};

}  // namespace pellix::testing
