/*
 * Answers a page's request from the embedded assets. serve_asset decodes the path, tries four
 * table keys in order and returns the first hit with its MIME type; an HTML hit also carries the
 * security policy, with the page's script hashes worked in.
 */
#include "framework/asset_protocol.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace pellix {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is, as a browser leaves it.
std::string percent_decode(std::string_view text) {
  // Decoded in one pass, so "%2541" becomes "%41" and not "A".
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// Extensions match by exact case, and an unlisted one gets the general binary type.
std::string_view asset_mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".otf", "font/otf"},
  }};
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::string policy_with_script_hashes(std::string_view policy, std::span<const CspHash> hashes) {
  std::string out(policy);
  constexpr std::string_view directive = "script-src";
  // Directives are separated by ";"; the hashes go at the end of the one named "script-src".
  // A policy without it is left alone: adding one would narrow what default-src allows.
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find(';', start);
    if (end == std::string::npos) end = out.size();
    // The search gives npos when only spaces remain; capping it at end makes the entry empty
    // instead of letting end - name wrap.
    const std::size_t name = std::min(out.find_first_not_of(' ', start), end);
    const std::string_view entry = std::string_view(out).substr(name, end - name);
    // The character after the name is checked so that "script-src-elem" is not taken for this
    // directive.
    if (entry.starts_with(directive) && (entry.size() == directive.size() || entry[directive.size()] == ' ')) {
      std::string extra;
      for (const auto& hash : hashes) {
        if (hash.kind != CspHashKind::Script) continue;
        extra += ' ';
        extra += hash.source;
      }
      // With "script-src 'self'; img-src data:" the hashes land just before the ";". The insert
      // may move the text that entry views, so entry must not be used afterwards.
      out.insert(end, extra);
      return out;
    }
    start = end + 1;
  }
  return out;
}

std::optional<AssetResponse> serve_asset(const AssetProvider& assets, std::string_view request_path,
                                         std::string_view content_security_policy) {
  // "/" becomes empty here and so ends as "index.html"; "/about/" is looked up like "/about".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // "about" tries "/about", "/about.html", "/about/index.html", then the start page, so an unknown
  // path gets the start page and not an error.
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              std::string("/index.html")};
  for (const auto& candidate : candidates) {
    auto body = assets.get(candidate);
    if (!body) continue;
    // The type comes from the key that matched, not from the request: "/about" served from
    // "/about.html" is text/html.
    AssetResponse response{candidate, std::move(*body), std::string(asset_mime_type(candidate)), std::nullopt};
    if (candidate.ends_with(".html")) {
      response.content_security_policy =
          policy_with_script_hashes(content_security_policy, assets.script_hashes(candidate));
    }
    return response;
  }
  // Reached only when the table lacks even "/index.html".
  return std::nullopt;
}

}  // namespace pellix
