/*
 * Adds a session header to requests bound for one gateway domain and leaves other requests
 * unchanged. The endpoint's host is cut out of its URL text and compared with the domain; on a
 * match the caller's session id is sent, or a process-wide one when that is empty. The
 * process-wide id is built on first use.
 */
#include "engine/capabilities/provider/gateway.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "engine/config/endpoints.h"

namespace vintrel::provider {

using http::HttpRequest;

namespace {

constexpr std::string_view kSessionPrefix = "vintrel-";
constexpr std::size_t kSessionBytes = 16;

std::array<unsigned char, kSessionBytes> session_bytes() {
  std::array<unsigned char, kSessionBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // `getrandom` may return fewer bytes than asked, so each round continues at `filled`.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == bytes.size()) return bytes;
  // Without a random source: the time as a 128-bit count of nanoseconds (its high half is zero
  // until the year 2262), the low half mixed with the process id, little-endian.
  const auto nanos =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::uint64_t low = nanos ^ static_cast<std::uint64_t>(::getpid());
  for (std::size_t i = 0; i < 8; ++i) {
    // A `low` of 0x0102 puts 0x02 in `bytes[0]` and 0x01 in `bytes[1]`.
    bytes[i] = static_cast<unsigned char>(low >> (8 * i));
    bytes[i + 8] = 0;
  }
  return bytes;
}

}  // namespace

const std::string& unbound_opencode_session() {
  // A function-local static is initialised once even when threads race, so they all see the same
  // id.
  static const std::string id = [] {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(kSessionPrefix);
    for (const unsigned char byte : session_bytes()) {
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    }
    return text;
  }();
  return id;
}

std::string_view url_host(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos)
    url.remove_prefix(at + 1);
  return url.substr(0, url.find(':'));
}

HttpRequest apply_opencode_session(HttpRequest request, std::string_view endpoint,
                                   std::string_view session_id) {
  if (!config::host_matches_domain(url_host(endpoint), kOpenCodeGatewayDomain)) return request;
  request.header(
      std::string(kOpenCodeSessionHeader),
      std::string(session_id.empty() ? std::string_view(unbound_opencode_session()) : session_id));
  return request;
}

}  // namespace vintrel::provider
