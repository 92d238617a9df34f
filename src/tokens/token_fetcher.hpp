#pragma once
// The token fetcher: turns the URL of a layout's output page into a checked, stored
// TokenResponse. The token comes from the page text; the session's WebSocket URL from the
// page or, failing that, from a crawl of the scripts it loads and the modules they import,
// addresses that carry the services word first, each fetched at most once.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/net/http_client.hpp"
#include "platform/result.hpp"
#include "tokens/tokens.hpp"

namespace pellix {

// How far the crawl of scripts goes: it ends, as if no socket URL was found, once it has
// made `max_scripts` script requests or spent `max_time` in all, whichever comes first. A
// page can import any number of modules; the connect dialog waits for the answer.
struct CrawlLimits {
  std::size_t max_scripts = 200;
  std::chrono::milliseconds max_time{30'000};
};

// The body of the IPC command. Every request uses `settings` (tests shorten its time-outs),
// a script request at most the crawl's time left.
boost::asio::awaitable<Result<TokenResponse>> fetch_token_from_url(std::string url, HttpSettings settings = {},
                                                                   CrawlLimits limits = {});

// The first usable "ws://" or "wss://" value among the socket-URL patterns, tried in turn.
std::optional<std::string> find_socket_url(std::string_view text);
// The page's script sources, then the dynamic imports of its scripts, resolved against the
// page URL. Nothing when the page URL does not parse or one source does not resolve; an
// error when the page is beyond what is parsed (see platform/text/html.hpp). Blocking: the
// parse may take a while on a large page.
Result<std::optional<std::vector<std::string>>> scrape_script_urls(std::string_view page_text,
                                                                   std::string_view page_url);
// The dynamic imports, then the named imports, then the default imports of a script,
// resolved against its URL; empty when the script URL does not parse.
std::vector<std::string> find_module_imports(std::string_view script_text, std::string_view script_url);
// True when the (lower-cased) URL text contains "norvuservices".
bool is_services_url(std::string_view lowered_url);

}  // namespace pellix
