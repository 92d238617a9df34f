#pragma once
// How a request on the program's own scheme is answered from the asset provider: path
// normalisation, the fallbacks of the single-page interface, the content type and, for HTML
// pages, the content security policy header with the page's script hashes. No GTK here.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/assets.hpp"

namespace pellix {

struct AssetResponse {
  std::string path;       // the table path that was served, e.g. "/index.html"
  std::string body;       // decoded bytes
  std::string mime_type;  // e.g. "text/html", "text/javascript"
  std::optional<std::string> content_security_policy;  // set for ".html" files
};

// request_path is the URL's path as requested (still percent-encoded, without query or
// fragment). None only when even "/index.html" is missing or does not decode.
std::optional<AssetResponse> serve_asset(const AssetProvider& assets, std::string_view request_path,
                                         std::string_view content_security_policy);

// The content type for a table path, by its extension (case-sensitive, like the paths).
std::string_view asset_mime_type(std::string_view path);

// The policy with the hash sources appended to its "script-src" directive.
std::string policy_with_script_hashes(std::string_view content_security_policy, std::span<const CspHash> hashes);

}  // namespace pellix
