#include "engine/config/endpoints.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "engine/toolkit/text.h"
#include "engine/toolkit/url_text.h"
#include "engine/toolkit/utf8.h"

#ifndef VINTREL_MANAGED_HOSTS
#error "VINTREL_MANAGED_HOSTS must name the built-in managed hosts"
#endif

namespace vintrel::config {
namespace {

using text::ascii_lower;

constexpr const char* kTrustedHostsVariable = "VINTREL_TRUSTED_HOSTS";

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = utf8::trim(value.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pieces;
}

std::vector<std::string> normalized_list(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (std::string_view entry : entries) {
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty()) out.push_back(ascii_lower(entry));
  }
  return out;
}

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

struct SchemeAndHost {
  std::string scheme;
  std::string host;
};

// Scheme and host of an absolute URL, both lower-cased, or nothing when the text does not parse
// or has no host.
std::optional<SchemeAndHost> parse_scheme_and_host(std::string_view url) {
  // URL parsers drop leading and trailing C0 controls and spaces before anything else.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);

  const std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // The host the HTTP client connects to, which reads a backslash as a slash as browsers do:
  // "https://api.sorbel.ai\@evil.test/" goes to api.sorbel.ai, not to evil.test.
  const std::string text = url_text::slashed_backslashes(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;

  char* raw_scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const CurlText scheme(raw_scheme);
  char* raw_host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) return std::nullopt;
  const CurlText host(raw_host);
  if (scheme == nullptr || host == nullptr || *host == '\0') return std::nullopt;
  return SchemeAndHost{ascii_lower(scheme.get()), ascii_lower(host.get())};
}

}  // namespace

const std::vector<std::string>& builtin_managed_hosts() {
  static const std::vector<std::string> hosts = normalized_list(split_list(VINTREL_MANAGED_HOSTS));
  return hosts;
}

std::vector<std::string> resolve_trusted_hosts(std::optional<std::string_view> env_value) {
  // The variable replaces the built-in hosts; it never adds to them.
  if (!env_value) return builtin_managed_hosts();
  return normalized_list(split_list(*env_value));
}

const std::vector<std::string>& tls_fallback_domains() {
  static const std::vector<std::string> domains = [] {
    const char* raw = std::getenv(kTrustedHostsVariable);
    std::optional<std::string_view> value;
    if (raw != nullptr && utf8::is_valid(raw)) value = raw;
    return resolve_trusted_hosts(value);
  }();
  return domains;
}

bool host_matches_domain(std::string_view host, std::string_view domain) {
  const std::string h = ascii_lower(host);
  const std::string d = ascii_lower(domain);
  if (h == d) return true;
  // "evilsorbel.ai" shares the letters of "sorbel.ai" but is another registrable name.
  return h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

bool is_https_url_on_hosts(std::string_view url, std::span<const std::string> domains) {
  const std::optional<SchemeAndHost> parsed = parse_scheme_and_host(url);
  if (!parsed || parsed->scheme != "https") return false;
  for (const std::string& domain : domains) {
    if (host_matches_domain(parsed->host, domain)) return true;
  }
  return false;
}

bool is_managed_https_url(std::string_view url) {
  return is_https_url_on_hosts(url, tls_fallback_domains());
}

}  // namespace vintrel::config
