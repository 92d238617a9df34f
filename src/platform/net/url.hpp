#pragma once
// URL parsing, resolution against a base and serialisation, over Boost.URL, with the parts of
// WHATWG URL processing that matter here: surrounding blanks and controls are trimmed, tabs
// and line breaks removed, backslashes read as slashes in special schemes, characters outside
// the URL grammar percent-encoded, and the result normalised (lower-case scheme and host, no
// default port, "/" for an empty path of a special scheme, dot segments removed), so two
// written forms of one URL serialise to the same text.
//
// Error texts: "relative URL without a base", "empty host", "invalid port number",
// "invalid domain character", "invalid IPv6 address", "invalid URL".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "platform/result.hpp"

namespace pellix {

class Url {
 public:
  // The serialised form.
  const std::string& str() const { return text_; }
  std::string_view scheme() const { return url_.scheme(); }
  // The host as written in the URL (lower case; IPv6 literals without brackets).
  std::string host() const;
  // The explicit port, if any (a default port is dropped while parsing).
  std::optional<std::uint16_t> port() const;
  const boost::urls::url& view() const { return url_; }

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  friend Result<Url> url_parse(std::string_view text);
  friend Result<Url> url_join(const Url& base, std::string_view reference);
  static Result<Url> finish(boost::urls::url url);

  boost::urls::url url_;
  std::string text_;
};

// An absolute URL; a text without a scheme fails with "relative URL without a base".
Result<Url> url_parse(std::string_view text);
// `reference` resolved against `base` (an absolute reference replaces the base).
Result<Url> url_join(const Url& base, std::string_view reference);

// Appends `text` with every byte outside the RFC 3986 unreserved characters (letters,
// digits, "-", ".", "_", "~") written as "%XX" in upper-case hex.
void append_percent_encoded(std::string& out, std::string_view text);

}  // namespace pellix
