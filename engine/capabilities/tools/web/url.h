// Url: an absolute URL as the web tools parse, join and print it.
//
// Parsing follows the usual browser rules where they matter for fetching: the scheme and the host
// name are lower-cased, numeric IPv4 hosts in any of their old spellings ("2130706433",
// "0x7f000001", "127.1", "127.0.0.1." with its trailing dot, fullwidth digits) become dotted
// quads, international names become their ASCII (punycode) form whatever the process locale (a
// name without a valid form is refused), a backslash in an http(s) URL is a slash, a port equal
// to the scheme's default is dropped, spaces and other bytes that may not stand in a URL are
// percent-encoded, and relative references resolve against a base. Leading and trailing control
// characters and spaces are ignored and tabs and line breaks inside are removed, as browsers do
// with a pasted address or a Location header. The host and the text are thus what a browser would
// contact, and what libcurl (in process or as the curl program) contacts too.
//
//   auto url = Url::parse("HTTPS://Example.com:443/a");   // "https://example.com/a"
//   auto next = url->join("/next?q=1");                    // "https://example.com/next?q=1"
//   next->host();                                          // "example.com"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace vintrel::tools {

class Url {
 public:
  // `text` as an absolute URL; the error is the parser's message.
  [[nodiscard]] static Result<Url, std::string> parse(std::string_view text);

  // `reference` (absolute, or relative to this URL) as an absolute URL; the error is the parser's
  // message.
  [[nodiscard]] Result<Url, std::string> join(std::string_view reference) const;

  // Lower case, without the colon.
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // The host as the URL gives it: a lower-case ASCII name, a dotted IPv4 address, or an IPv6
  // address in square brackets (always ASCII for http and https). Empty when the URL has none
  // (such as "file:///etc").
  [[nodiscard]] const std::string& host() const { return host_; }
  // The port written in the URL, unless it is the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  // The port an http(s) fetch of this URL contacts: the written one, else 443 for https and 80
  // for any other scheme.
  [[nodiscard]] std::uint16_t http_port() const;
  // The whole URL, serialised.
  [[nodiscard]] const std::string& text() const { return text_; }

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  friend class UrlBuilder;
  Url() = default;

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

}  // namespace vintrel::tools
