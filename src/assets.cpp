#include "assets.hpp"

namespace pellix {

// Placeholder until the generated asset table lands.
std::optional<std::string> AssetProvider::get(std::string_view) const { return std::nullopt; }
std::span<const StoredAsset> AssetProvider::iterate() const { return {}; }
std::vector<CspHash> AssetProvider::script_hashes(std::string_view) const { return {}; }

}  // namespace pellix
