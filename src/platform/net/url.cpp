#include "platform/net/url.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include "platform/text/ascii.hpp"

namespace pellix {

namespace urls = boost::urls;

namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The scheme at the start of `text` (letters, digits, "+", "-", "." after a first letter,
// ended by ":"), lower-cased; empty when there is none.
std::string leading_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return ascii_lower(text.substr(0, i));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// What a URL may hold as it is outside "%", "#" and the brackets of an IPv6 host.
constexpr urls::grammar::lut_chars url_chars(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?");

// Brings a written URL into the RFC 3986 grammar the way a browser reads it: trims blanks
// and controls at both ends, drops tabs and line breaks, reads "\" as "/" in special
// schemes, gives special schemes their "//" whatever number of slashes was written, and
// percent-encodes every other character the grammar has no room for.
std::string prepare(std::string_view text, bool base_special) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);

  const std::string scheme = leading_scheme(cleaned);
  const bool special = scheme.empty() ? base_special : is_special(scheme);
  if (special) std::replace(cleaned.begin(), cleaned.end(), '\\', '/');

  std::string_view rest(cleaned);
  std::string out;
  out.reserve(cleaned.size() + 16);
  if (!scheme.empty()) {
    out.append(scheme).push_back(':');
    rest.remove_prefix(scheme.size() + 1);
    if (special && scheme != "file") {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      out += "//";
    }
  }

  // The authority runs from a leading "//" to the next "/", "?" or "#"; only there may
  // "[" and "]" stand (an IPv6 literal).
  std::size_t authority_end = 0;
  if (out.ends_with("//")) {
    authority_end = rest.find_first_of("/?#");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
  } else if (rest.starts_with("//")) {
    authority_end = rest.find_first_of("/?#", 2);
    if (authority_end == std::string_view::npos) authority_end = rest.size();
  }

  bool in_fragment = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    const bool in_authority = i < authority_end;
    if (c == '#' && !in_fragment) {
      in_fragment = true;
      out.push_back('#');
    } else if (c == '%' && i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2])) {
      out.push_back('%');
    } else if ((c == '[' || c == ']') && in_authority) {
      out.push_back(static_cast<char>(c));
    } else {
      urls::encode(rest.substr(i, 1), url_chars, {}, urls::string_token::append_to(out));
    }
  }
  return out;
}

// RFC 3986 section 5.2.4, with the WHATWG reading of ".." at the root (it stays there).
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  bool trailing_slash = false;
  std::size_t start = 1;  // the path begins with "/"
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else {
      segments.push_back(segment);
      trailing_slash = false;
    }
    start = end + 1;
  }
  std::string out;
  for (auto segment : segments) out.append("/").append(segment);
  if (trailing_slash || out.empty()) out += "/";
  return out;
}

// The authority of a prepared URL or reference ("//" after the scheme, or at the start),
// or nothing when it has none.
std::optional<std::string_view> authority_of(std::string_view prepared) {
  const std::string scheme = leading_scheme(prepared);
  std::string_view rest = prepared.substr(scheme.empty() ? 0 : scheme.size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The checks the parser below leaves out: it takes "a:8o/" as port 8 and a path.
Status check_authority(std::string_view prepared) {
  const auto authority = authority_of(prepared);
  if (!authority) return {};
  const auto at = authority->rfind('@');
  std::string_view host_port = at == std::string_view::npos ? *authority : authority->substr(at + 1);
  if (host_port.starts_with("[")) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host_port.remove_prefix(close + 1);
    if (!host_port.empty() && !host_port.starts_with(":")) return fail("invalid IPv6 address");
  } else if (host_port.find_first_of("[]") != std::string_view::npos) {
    return fail("invalid IPv6 address");
  }
  const auto colon = host_port.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host_port.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return fail("invalid port number");
  }
  return {};
}

Result<urls::url> parse_prepared(const std::string& prepared) {
  if (auto ok = check_authority(prepared); !ok) return fail(std::move(ok.error()));
  auto parsed = urls::parse_uri_reference(prepared);
  if (!parsed) return fail("invalid URL");
  return urls::url(*parsed);
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view text) {
  urls::encode(text, urls::unreserved_chars, {}, urls::string_token::append_to(out));
}

std::string Url::host() const {
  std::string host(url_.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::optional<std::uint16_t> Url::port() const {
  if (!url_.has_port() || url_.port().empty()) return std::nullopt;
  return url_.port_number();
}

Result<Url> Url::finish(urls::url url) {
  url.normalize_scheme();
  const std::string scheme(url.scheme());
  const bool special = is_special(scheme);

  if (url.has_port()) {
    const std::string_view port = url.port();
    if (port.empty()) {
      url.remove_port();
    } else {
      if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
          port.size() > 5 || std::stoul(std::string(port)) > 65535) return fail("invalid port number");
      if (default_port(scheme) == url.port_number()) url.remove_port();
    }
  }
  if (special) {
    url.normalize_authority();
    if (scheme != "file" && (!url.has_authority() || url.encoded_host().empty())) return fail("empty host");
    if (url.host_type() == urls::host_type::name) {
      const std::string host = url.host();
      if (host.find_first_of(std::string_view(" #%/:<>?@[\\]^|\0", 15)) != std::string::npos)
        return fail("invalid domain character");
    }
    // (set_encoded_path("/") would write "/./" here.)
    if (url.encoded_path().empty()) url.set_path_absolute(true);
  }
  const std::string_view path = url.encoded_path();
  if (path.starts_with("/")) {
    const std::string clean = remove_dot_segments(path);
    if (clean != path) url.set_encoded_path(clean);
  }
  Url out;
  out.url_ = std::move(url);
  out.text_ = std::string(out.url_.buffer());
  return out;
}

Result<Url> url_parse(std::string_view text) {
  const std::string prepared = prepare(text, false);
  if (leading_scheme(prepared).empty()) return fail("relative URL without a base");
  auto parsed = parse_prepared(prepared);
  if (!parsed) return fail(std::move(parsed.error()));
  return Url::finish(std::move(*parsed));
}

Result<Url> url_join(const Url& base, std::string_view reference) {
  const std::string prepared = prepare(reference, is_special(base.scheme()));
  auto parsed = parse_prepared(prepared);
  if (!parsed) return fail(std::move(parsed.error()));
  if (!parsed->has_scheme() && !base.url_.has_authority() && !base.url_.encoded_path().starts_with("/"))
    return fail("relative URL with a cannot-be-a-base base");
  urls::url joined;
  if (auto resolved = urls::resolve(base.url_, *parsed, joined); !resolved) return fail("invalid URL");
  // The fragment is the reference's alone; the resolver keeps the base's when it has none.
  if (parsed->has_fragment()) joined.set_encoded_fragment(parsed->encoded_fragment());
  else joined.remove_fragment();
  return Url::finish(std::move(joined));
}

}  // namespace pellix
