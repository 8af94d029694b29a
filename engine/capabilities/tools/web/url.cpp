#include "engine/capabilities/tools/web/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "engine/kernel/text.h"

namespace vintrel::tools {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Schemes the URL parser accepts beyond libcurl's own are still parsed (and refused later, with a
// message naming them); texts that are not URL-safe are percent-encoded on the way in.
constexpr unsigned int kSetFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

constexpr std::string_view kNulMessage = "the URL holds a NUL character";

bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Browsers drop leading and trailing C0 controls and spaces and remove every tab and line break.
std::string clean(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string value(raw);
  curl_free(raw);
  return value;
}

// The ASCII form when libcurl can make one (international names need a UTF-8 locale for that);
// the text as stored otherwise.
std::optional<std::string> get_ascii_part(CURLU* handle, CURLUPart part) {
  if (auto ascii = get_part(handle, part, CURLU_PUNYCODE)) return ascii;
  return get_part(handle, part, 0);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// An IPv6 host in its canonical text form ("[::ffff:10.0.0.1]" for "[::FFFF:a00:1]"); other
// hosts lower-cased.
std::string normal_host(const std::string& host) {
  if (!host.starts_with('[')) return text::ascii_lower(host);
  const std::string inner = host.substr(1, host.size() - 2);
  in6_addr address{};
  char text[INET6_ADDRSTRLEN] = {};
  if (host.size() < 2 || host.back() != ']' ||
      ::inet_pton(AF_INET6, inner.c_str(), &address) != 1 ||
      ::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) {
    return host;
  }
  return '[' + std::string(text) + ']';
}

std::string curl_message(CURLUcode code) {
  return curl_url_strerror(code);
}

}  // namespace

// Reads the parts of a parsed handle, normalising the host and the port in it first.
class UrlBuilder {
 public:
  static Result<Url, std::string> from(CURLU* handle) {
    Url url;
    url.scheme_ = text::ascii_lower(get_part(handle, CURLUPART_SCHEME, 0).value_or(""));
    if (std::optional<std::string> host = get_ascii_part(handle, CURLUPART_HOST)) {
      std::string normal = normal_host(*host);
      if (normal != get_part(handle, CURLUPART_HOST, 0)) {
        const CURLUcode set = curl_url_set(handle, CURLUPART_HOST, normal.c_str(), 0);
        if (set != CURLUE_OK) return Err(curl_message(set));
      }
      url.host_ = std::move(normal);
    }
    if (std::optional<std::string> port = get_part(handle, CURLUPART_PORT, 0)) {
      std::uint16_t number = 0;
      const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
      if (error != std::errc() || end != port->data() + port->size()) {
        return Err(std::string("Port number was not a decimal number between 0 and 65535"));
      }
      if (default_port(url.scheme_) == number) {
        curl_url_set(handle, CURLUPART_PORT, nullptr, 0);
      } else {
        url.port_ = number;
      }
    }
    std::optional<std::string> text = get_ascii_part(handle, CURLUPART_URL);
    if (!text) return Err(std::string("the URL cannot be written back"));
    url.text_ = std::move(*text);
    return url;
  }
};

Result<Url, std::string> Url::parse(std::string_view text) {
  const std::string cleaned = clean(text);
  if (cleaned.find('\0') != std::string::npos) return Err(std::string(kNulMessage));
  const UrlHandle handle(curl_url());
  if (!handle) return Err(curl_message(CURLUE_OUT_OF_MEMORY));
  const CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, cleaned.c_str(), kSetFlags);
  if (set != CURLUE_OK) return Err(curl_message(set));
  return UrlBuilder::from(handle.get());
}

Result<Url, std::string> Url::join(std::string_view reference) const {
  const std::string cleaned = clean(reference);
  if (cleaned.find('\0') != std::string::npos) return Err(std::string(kNulMessage));
  const UrlHandle handle(curl_url());
  if (!handle) return Err(curl_message(CURLUE_OUT_OF_MEMORY));
  CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), kSetFlags);
  if (set != CURLUE_OK) return Err(curl_message(set));
  if (cleaned.empty()) {
    // An empty reference is the base itself without its fragment (libcurl would drop the path).
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  } else {
    set = curl_url_set(handle.get(), CURLUPART_URL, cleaned.c_str(), kSetFlags);
    if (set != CURLUE_OK) return Err(curl_message(set));
  }
  return UrlBuilder::from(handle.get());
}

}  // namespace vintrel::tools
