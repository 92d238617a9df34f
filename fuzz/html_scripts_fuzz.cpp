// A fetched page through the script-address scraping: HTML parsing, the "src" resolution
// and the import patterns, then the socket-URL and module patterns on the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokens/token_fetcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pellix::scrape_script_urls(text, "https://page.example/out/view?id=KLD-1");
  (void)pellix::find_socket_url(text);
  (void)pellix::find_module_imports(text, "https://cdn.example/assets/app.js");
  (void)pellix::extract_token(text);
  return 0;
}
