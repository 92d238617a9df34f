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
  std::string_view path;               // "/" + path relative to the build folder
  std::span<const std::uint8_t> data;  // the Brotli stream as stored
};

struct PageScriptHashes {
  std::string_view page_path;  // e.g. "/index.html"
  std::span<const CspHash> hashes;
};

// Constant data; both spans of keyed records are sorted by their path (byte order), which is
// what the lookups' binary search relies on.
struct AssetTable {
  std::span<const StoredAsset> entries;
  std::span<const CspHash> global_script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;
};

// The table compiled into the program (generated source).
const AssetTable& embedded_asset_table();

class AssetProvider {
 public:
  AssetProvider() : table_(&embedded_asset_table()) {}
  // A provider over another table, which must outlive it.
  explicit AssetProvider(const AssetTable& table) : table_(&table) {}

  void setup() const {}
  // The decoded bytes under exactly this path, in a new buffer; none when the path is not in
  // the table or its stream does not decode.
  std::optional<std::string> get(std::string_view path) const;
  // Every stored entry in the table's fixed order.
  std::span<const StoredAsset> iterate() const;
  // The global script hashes, then those of this page (only pages with inline scripts have any).
  std::vector<CspHash> script_hashes(std::string_view page_path) const;

 private:
  const AssetTable* table_;
};

}  // namespace pellix
