/*
 * Finds assets and script hashes in path-sorted tables by binary search, and decodes an asset when
 * it is asked for. A hit in the asset table goes on to the Brotli decoder, which grows its output
 * until the stream ends. Nothing decoded is kept, so each get pays for the whole decode.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace pellix {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

std::optional<std::string> decode_brotli(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::string out;
  // The decoded size is not known up front, so the buffer doubles as needed: a 100-byte stream
  // that holds 350 bytes goes through 100, 200 and 400, then is cut to 350. The minimum of 1
  // matters because doubling 0 would never make room.
  out.resize(std::max<std::size_t>(stream.size(), 1));
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  std::size_t written = 0;
  for (;;) {
    // Computed anew on each turn, since a resize can move the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    std::size_t avail_out = out.size() - written;
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // One entry is exactly one stream: bytes after its end mean a damaged entry.
        if (avail_in != 0) return std::nullopt;
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

template <class Record, class Key>
const Record* find_by_path(std::span<const Record> records, std::string_view path, Key key) {
  auto it = std::lower_bound(records.begin(), records.end(), path,
                             [&](const Record& r, std::string_view p) { return key(r) < p; });
  // The search stops at the first path not less than the wanted one, which may be a neighbour, so
  // equality is still checked.
  if (it == records.end() || key(*it) != path) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> AssetProvider::get(std::string_view path) const {
  const auto* entry = find_by_path(table_->entries, path, [](const StoredAsset& a) { return a.path; });
  if (!entry) return std::nullopt;
  return decode_brotli(entry->data);
}

std::span<const StoredAsset> AssetProvider::iterate() const { return table_->entries; }

std::vector<CspHash> AssetProvider::script_hashes(std::string_view page_path) const {
  std::vector<CspHash> hashes(table_->global_script_hashes.begin(), table_->global_script_hashes.end());
  const auto* page = find_by_path(table_->page_script_hashes, page_path,
                                  [](const PageScriptHashes& p) { return p.page_path; });
  if (page) hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  return hashes;
}

}  // namespace pellix
