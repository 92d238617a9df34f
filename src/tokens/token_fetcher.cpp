#include "tokens/token_fetcher.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/async/blocking_pool.hpp"
#include "platform/net/url.hpp"
#include "platform/system/credential_lane.hpp"
#include "platform/system/line_output.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/html.hpp"
#include "platform/text/regex.hpp"

namespace pellix {

namespace {

constexpr std::string_view kSocketPatterns[] = {
    R"(PUBLIC_APP_SOCKET_URL["']?\s*[=:]\s*["']([^"']+)["'])",
    R"(socketUrl["']?\s*[=:]\s*["']([^"']+)["'])",
    R"(socket_url["']?\s*[=:]\s*["']([^"']+)["'])",
    R"(SOCKET_URL["']?\s*[=:]\s*["']([^"']+)["'])",
    R"(norvuServicesEndpoint["']?\s*[=:]\s*["']([^"']+)["'])",
    R"((?:const|let|var)\s+\w+\s*=\s*["'](wss://[^"']+)["'])",
    R"(\w+\s*=\s*["'](wss://[^"']+)["'])",
};
constexpr std::string_view kDynamicImport = R"(import\s*\(\s*["']([^"']+)["']\s*\))";
constexpr std::string_view kNamedImport = R"(import\s*\{[^}]*\}\s*from\s*["']([^"']+)["'])";
constexpr std::string_view kDefaultImport = R"(import\s+\w+\s+from\s*["']([^"']+)["'])";

// The patterns are constants: each is compiled once and shared (RE2 matches concurrently).
const Regex* compiled(std::string_view pattern) {
  static const std::vector<std::pair<std::string_view, Result<Regex>>> table = [] {
    std::vector<std::pair<std::string_view, Result<Regex>>> all;
    for (auto p : kSocketPatterns) all.emplace_back(p, Regex::compile(p));
    for (auto p : {kDynamicImport, kNamedImport, kDefaultImport}) all.emplace_back(p, Regex::compile(p));
    return all;
  }();
  for (const auto& [text, re] : table)
    if (text == pattern && re) return &*re;
  return nullptr;
}

// Appends every match of `pattern` in `text`, its group 1 resolved against `base`; a
// reference that does not resolve is skipped.
void append_resolved(std::string_view pattern, std::string_view text, const Url& base, std::vector<std::string>& out) {
  const Regex* re = compiled(pattern);
  if (!re) return;
  for (const auto& match : re->find_all(text)) {
    auto reference = match.group(1);
    if (!reference) continue;
    if (auto resolved = url_join(base, *reference)) out.push_back(resolved->str());
  }
}

// One script's text, or nothing when it cannot be had; failures only narrow the search.
boost::asio::awaitable<std::optional<std::string>> fetch_script(const std::string& url, const HttpSettings& settings) {
  // Operations are made before the await: g++ 12 mishandles temporaries inside co_await.
  auto request = http_get(url, {}, settings);
  auto response = co_await std::move(request);
  if (!response || !response->success()) co_return std::nullopt;
  auto text = http_read_text(*response);
  if (!text) co_return std::nullopt;
  co_return std::move(*text);
}

// The page's scripts, parsed on the blocking pool, never on a runtime worker.
boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> scrape_off_runtime(const std::string& page_text,
                                                                                           const std::string& page_url) {
  auto scrape = run_blocking([&page_text, &page_url] { return scrape_script_urls(page_text, page_url); });
  auto scraped = co_await std::move(scrape);
  co_return scraped;
}

// The crawl of the page's scripts and the modules they import, in queue order; the socket
// URL or none. Each URL is queued at most once (a repeat in the page's list, or a module
// imported again, is already known), so no script is fetched twice.
boost::asio::awaitable<std::optional<std::string>> crawl_scripts(const std::vector<std::string>& scripts,
                                                                 const HttpSettings& settings,
                                                                 const CrawlLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
  // The queue points into `known`, whose elements stay where they are as it grows.
  std::unordered_set<std::string> known;
  std::deque<const std::string*> queue;
  for (const bool services : {true, false}) {
    for (const auto& url : scripts) {
      if (is_services_url(ascii_lower(url)) != services) continue;
      if (auto [at, added] = known.insert(url); added) queue.push_back(&*at);
    }
  }

  for (std::size_t requests = 0; !queue.empty() && requests < limits.max_scripts; ++requests) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    HttpSettings bounded = settings;
    bounded.connect_timeout = std::min(settings.connect_timeout, left);
    bounded.total_timeout = std::min(settings.total_timeout, left);
    const std::string& url = *queue.front();
    queue.pop_front();
    auto fetch = fetch_script(url, bounded);
    auto script = co_await std::move(fetch);
    if (!script) continue;
    if (auto found = find_socket_url(*script)) co_return found;
    for (auto& module : find_module_imports(*script, url)) {
      const bool services = is_services_url(ascii_lower(module));
      auto [at, added] = known.insert(std::move(module));
      if (!added) continue;
      if (services) queue.push_front(&*at);
      else queue.push_back(&*at);
    }
  }
  co_return std::nullopt;
}

}  // namespace

bool is_services_url(std::string_view lowered_url) { return lowered_url.find("norvuservices") != std::string_view::npos; }

std::optional<std::string> find_socket_url(std::string_view text) {
  for (auto pattern : kSocketPatterns) {
    const Regex* re = compiled(pattern);
    if (!re) continue;
    // Only the first match of each pattern counts, usable or not.
    auto match = re->find(text);
    if (!match) continue;
    auto value = match->group(1);
    if (value && (value->starts_with("ws://") || value->starts_with("wss://"))) return std::string(*value);
  }
  return std::nullopt;
}

Result<std::optional<std::vector<std::string>>> scrape_script_urls(std::string_view page_text,
                                                                   std::string_view page_url) {
  auto base = url_parse(page_url);
  if (!base) return std::nullopt;
  const auto scripts = html_scripts(page_text);
  if (!scripts) return fail(scripts.error());
  std::vector<std::string> urls;
  for (const auto& script : *scripts) {
    if (!script.src) continue;
    auto resolved = url_join(*base, *script.src);
    if (!resolved) return std::nullopt;
    urls.push_back(resolved->str());
  }
  for (const auto& script : *scripts) append_resolved(kDynamicImport, script.text, *base, urls);
  return urls;
}

std::vector<std::string> find_module_imports(std::string_view script_text, std::string_view script_url) {
  std::vector<std::string> urls;
  auto base = url_parse(script_url);
  if (!base) return urls;
  for (auto pattern : {kDynamicImport, kNamedImport, kDefaultImport}) append_resolved(pattern, script_text, *base, urls);
  return urls;
}

// g++ 12 at -O2 takes the frame's own operator delete, inlined at the end of this coroutine,
// for a mismatch with its operator new (a false positive; the sanitizer build checks every
// allocation's pair for real).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<Result<TokenResponse>> fetch_token_from_url(std::string url, HttpSettings settings,
                                                                   CrawlLimits limits) {
  auto request = http_get(url, {}, settings);
  auto response = co_await std::move(request);
  if (!response) co_return fail("Failed to fetch URL: " + response.error());
  if (!response->success()) co_return fail("Failed to fetch URL: " + http_status_text(response->status));
  auto page = http_read_text(*response);
  if (!page) co_return fail("Failed to read response: " + page.error());

  auto token = extract_token(*page);
  if (!token)
    co_return fail(fmt::format("Could not find token in the fetched data: {}. Output URLs typically contain a Norvu "
                               "Layout ID such as KLD-XXXXXXXX",
                               token.error()));
  auto user = decode_qe_token(*token);
  if (!user) co_return fail("Could not decode token: " + user.error());
  if (!has_required_permission(*user)) co_return fail(std::string(kMissingPermission));

  // The socket URL: from the page text, else from the crawl of its scripts. Only a page that
  // is beyond what is parsed fails the call; nothing else of the search does.
  std::optional<std::string> socket_url = find_socket_url(*page);
  if (!socket_url) {
    auto scrape = scrape_off_runtime(*page, url);
    auto scraped = co_await std::move(scrape);
    if (!scraped) co_return fail("Failed to parse page: " + scraped.error());
    if (*scraped) {
      auto crawl = crawl_scripts(**scraped, settings, limits);
      socket_url = co_await std::move(crawl);
    }
  }
  print_line(socket_url ? "[Token Fetcher] Found socket URL: " + cut_for_line(*socket_url, kLineQuoteChars)
                        : std::string("[Token Fetcher] No socket URL found in page or JavaScript files"));

  TokenResponse result{std::move(*token), std::move(*user), std::move(socket_url)};
  // The credential store's calls block; they run on the credential lane, not on this worker.
  auto save = run_credential_call([&result] { return save_qe_token(result); });
  auto saved = co_await std::move(save);
  if (!saved) co_return fail("Failed to store token: " + saved.error());
  co_return result;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace pellix
