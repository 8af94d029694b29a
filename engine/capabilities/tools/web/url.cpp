#include "engine/capabilities/tools/web/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unicode/uidna.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/toolkit/text.h"
#include "engine/toolkit/url_text.h"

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
constexpr std::string_view kNoAsciiHostMessage = "the host name has no valid ASCII (IDNA) form";
constexpr std::string_view kBadIpv4Message = "the host ends in a number but is no IPv4 address";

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

// Schemes whose hosts are domains or addresses (not opaque texts) under the browser rules.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

// One UTS #46 converter for the process, set as browsers set it: non-transitional, bidi and
// joiner checks on, the STD3 ASCII rules off. ICU's converter is safe to share between threads.
// It is never closed: an agent's thread may still convert a host while the process exits.
const UIDNA* idna_converter() {
  static const UIDNA* const converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return converter;
}

// Errors browsers ignore: they check neither hyphen placement nor DNS lengths.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The ASCII form of an international host name, mapped as browsers map it (so fullwidth digits
// and ideographic full stops become ASCII ones), independent of the process's locale; none when
// the name has no valid form.
std::optional<std::string> idna_to_ascii(const std::string& host) {
  const UIDNA* idna = idna_converter();
  if (idna == nullptr) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// Characters a domain may not hold once in ASCII form (the browsers' forbidden domain code
// points): a mapping can produce them from fullwidth forms such as U+FF0F for "/".
bool has_forbidden_domain_character(std::string_view host) {
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// One part of an IPv4 host as browsers read it: decimal, "0x" hexadecimal or "0" octal; none when
// the text is no such number or exceeds 32 bits.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    host.remove_prefix(dot + 1);
  }
}

// Browsers read a host whose last label (after one trailing dot) is a number as an IPv4 address:
// "127.0.0.1.", "0x7f.1" and, once mapped from fullwidth digits, "１２７.０.０.１" all are
// 127.0.0.1. Such a host is never a name to look up.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  last.remove_prefix(2);
  return last.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The dotted form of a host that ends in a number, or none when it is not a valid IPv4 address.
std::optional<std::string> ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t leading = numbers.size() - 1;
  if (numbers.back() >= (std::uint64_t{1} << (8 * (4 - leading)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i < leading; ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// A domain host of a special scheme as browsers read it: international names in their ASCII form,
// lower case, and hosts that end in a number as dotted IPv4 addresses.
struct HostFault {
  std::string_view message;
};

Result<std::string, HostFault> domain_host(const std::string& host) {
  std::string ascii;
  if (is_ascii(host)) {
    ascii = text::ascii_lower(host);
  } else if (std::optional<std::string> converted = idna_to_ascii(host)) {
    ascii = std::move(*converted);
  } else {
    return Err(HostFault{kNoAsciiHostMessage});
  }
  if (ascii.empty() || has_forbidden_domain_character(ascii)) {
    return Err(HostFault{kNoAsciiHostMessage});
  }
  if (!ends_in_number(ascii)) return ascii;
  std::optional<std::string> address = ipv4_host(ascii);
  if (!address) return Err(HostFault{kBadIpv4Message});
  return std::move(*address);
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
    if (std::optional<std::string> host = get_part(handle, CURLUPART_HOST, 0)) {
      std::string normal;
      if (host->starts_with('[') || !is_special(url.scheme_)) {
        normal = normal_host(*host);
      } else {
        Result<std::string, HostFault> domain = domain_host(*host);
        if (!domain) return Err(std::string(domain.error().message));
        normal = std::move(*domain);
      }
      if (normal != *host) {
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
    std::optional<std::string> text = get_part(handle, CURLUPART_URL, 0);
    if (!text) return Err(std::string("the URL cannot be written back"));
    url.text_ = std::move(*text);
    return url;
  }
};

Result<Url, std::string> Url::parse(std::string_view text) {
  // Browsers read a backslash of an http(s) URL as a slash; libcurl would take it into the user
  // name and so see another host.
  const std::string cleaned = url_text::slashed_backslashes(clean(text));
  if (cleaned.find('\0') != std::string::npos) return Err(std::string(kNulMessage));
  const UrlHandle handle(curl_url());
  if (!handle) return Err(curl_message(CURLUE_OUT_OF_MEMORY));
  const CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, cleaned.c_str(), kSetFlags);
  if (set != CURLUE_OK) return Err(curl_message(set));
  return UrlBuilder::from(handle.get());
}

Result<Url, std::string> Url::join(std::string_view reference) const {
  std::string cleaned = clean(reference);
  if (url_text::has_scheme(cleaned)) {
    cleaned = url_text::slashed_backslashes(cleaned);
  } else if (url_text::has_special_scheme(text_)) {
    // A relative reference takes its base's rules: "\\other.test/x" from an http page is
    // "//other.test/x".
    cleaned = url_text::backslashes_to_slashes(cleaned);
  }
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

std::uint16_t Url::http_port() const {
  return port_.value_or(scheme_ == "https" ? 443 : 80);
}

}  // namespace vintrel::tools
