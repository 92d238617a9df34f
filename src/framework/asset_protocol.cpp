#include "framework/asset_protocol.hpp"

namespace pellix {

// Placeholder until the asset protocol lands.
std::optional<AssetResponse> serve_asset(const AssetProvider& assets, std::string_view request_path,
                                         std::string_view) {
  auto body = assets.get(request_path);
  if (!body) return std::nullopt;
  return AssetResponse{std::string(request_path), std::move(*body), "text/html", std::nullopt};
}

}  // namespace pellix
