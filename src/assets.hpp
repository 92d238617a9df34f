#pragma once
// The embedded front-end assets: every file of the interface's build stored as one Brotli
// stream under its URL path, with the content-security-policy hashes of its scripts. The
// table itself is generated at build time (tools/); this is the provider the framework asks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

enum class CspHashKind { Script, Style };

struct CspHash {
  CspHashKind kind;
  std::string_view source;  // "'sha256-...'"
};

struct StoredAsset {
  std::string_view path;
  std::span<const std::uint8_t> data;  // the Brotli stream as stored
};

class AssetProvider {
 public:
  void setup() const {}
  // The decoded bytes under exactly this path, in a new buffer; none when the path is not in
  // the table or its stream does not decode.
  std::optional<std::string> get(std::string_view path) const;
  // Every stored entry in the table's fixed order.
  std::span<const StoredAsset> iterate() const;
  // The global script hashes, then those of this page (only "/index.html" has any).
  std::vector<CspHash> script_hashes(std::string_view page_path) const;
};

}  // namespace pellix
