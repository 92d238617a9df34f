#pragma once
// Tokens made by the tests: URL-safe Base64 (no padding) of a JSON header and JSON claims,
// joined by dots with a signature part nobody checks.
#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::test {

std::string base64url(std::string_view bytes);

std::string make_token(std::string_view claims_json, std::string_view header_json = R"({"alg":"HS256","typ":"JWT"})",
                       std::string_view signature = "c2lnbmF0dXJl");

// Claims of a QE token with the given permissions (a JSON array text) and extra members
// (text placed after "properties", e.g. R"(,"exp":123)").
std::string qe_claims(std::string_view permissions = R"(["layoutDestination"])", std::string_view extra = "",
                      std::string_view layout_id = "KLD-TEST0001");

}  // namespace pellix::test
