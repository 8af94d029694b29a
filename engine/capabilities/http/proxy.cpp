/*
 * Chooses the proxy for a request URL from the environment, and makes a proxy URL fit to display
 * without its user info. The lookup parses the URL with libcurl, tests its host against the
 * exemption list, and only then reads the proxy variables, so an exemption wins over any proxy
 * setting. Hosts that parse as IP addresses are compared by bits, other hosts by domain suffix.
 * Nothing is cached: each lookup reads the environment again.
 */
#include "engine/capabilities/http/proxy.h"
#include "engine/toolkit/text.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace vintrel::http {
namespace {

using text::ascii_lower;

// An empty variable counts as unset, so callers move on to their next fallback name.
std::optional<std::string> env_value(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  return std::string(raw);
}

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  // libcurl allocates the text, so it is copied and then released with curl_free, not free.
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, CurlTextDeleter> text(raw);
  return std::string(text.get());
}

struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

// Accepts IPv6 with or without brackets, since URL hosts carry them and list entries may not. IPv4
// fills just the first 4 of the 16 bytes.
std::optional<Address> parse_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string copy(text);
  Address address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

// Whether `host` lies in `token`, an address or an address with a prefix length.
bool address_matches(const Address& host, std::string_view token) {
  std::optional<unsigned> prefix;
  if (const std::size_t slash = token.find('/'); slash != std::string_view::npos) {
    const std::string bits(token.substr(slash + 1));
    char* end = nullptr;
    const unsigned long value = std::strtoul(bits.c_str(), &end, 10);
    if (bits.empty() || *end != '\0') return false;
    prefix = static_cast<unsigned>(value);
    token = token.substr(0, slash);
  }
  const std::optional<Address> range = parse_address(token);
  if (!range || range->family != host.family) return false;
  const unsigned width = host.family == AF_INET ? 32 : 128;
  const unsigned bits = prefix.value_or(width);
  // A prefix wider than the family's address matches nothing; this also keeps the loop inside the
  // byte array.
  if (bits > width) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80U >> (i % 8);
    if ((host.bytes[i / 8] & mask) != (range->bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool name_matches(std::string_view host, std::string_view token) {
  while (!token.empty() && token.front() == '.') token.remove_prefix(1);
  if (token.empty()) return false;
  const std::string h = ascii_lower(host);
  const std::string t = ascii_lower(token);
  if (h == t) return true;
  // The dot check keeps matches on label borders: for "example.com", "api.example.com" has a dot
  // at index 3 and matches, while "notexample.com" has 't' at index 2 and does not.
  return h.size() > t.size() && h.ends_with(t) && h[h.size() - t.size() - 1] == '.';
}

}  // namespace

bool no_proxy_matches(std::string_view host, std::string_view list) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::optional<Address> address = parse_address(host);
  std::size_t pos = 0;
  while (pos < list.size()) {
    const std::size_t end = list.find_first_of(", \t", pos);
    const std::string_view token =
        list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? list.size() : end + 1;
    // Neighbouring separators, as in "a, b", yield empty tokens.
    if (token.empty()) continue;
    if (token == "*") return true;
    if (address ? address_matches(*address, token) : name_matches(host, token)) return true;
  }
  return false;
}

// No value means a direct connection, whether the URL did not parse, the host is exempt or no
// variable is set.
std::optional<std::string> proxy_for_url(std::string_view url) {
  const std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::optional<std::string> scheme = url_part(handle.get(), CURLUPART_SCHEME);
  const std::optional<std::string> host = url_part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;

  std::optional<std::string> exempt = env_value("no_proxy");
  if (!exempt) exempt = env_value("NO_PROXY");
  if (exempt && no_proxy_matches(*host, *exempt)) return std::nullopt;

  const std::string lower = ascii_lower(*scheme) + "_proxy";
  std::optional<std::string> proxy = env_value(lower);
  // An upper-case HTTP_PROXY can be set by a CGI request header, so plain http never reads it.
  if (!proxy && lower != "http_proxy") {
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    proxy = env_value(upper);
  }
  // Reached by every scheme, plain http included, when its own variable gave nothing.
  if (!proxy) proxy = env_value("all_proxy");
  if (!proxy) proxy = env_value("ALL_PROXY");
  return proxy;
}

std::string proxy_display(std::string_view proxy) {
  std::string out;
  if (const std::size_t scheme_end = proxy.find("://"); scheme_end != std::string_view::npos) {
    out = proxy.substr(0, scheme_end + 3);
    proxy.remove_prefix(scheme_end + 3);
  }
  const std::size_t authority_end = proxy.find_first_of("?#");
  const std::string_view authority = proxy.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    proxy.remove_prefix(at + 1);
  }
  out += proxy;
  return out;
}

}  // namespace vintrel::http
