/*
 * Decides whether a web request may go to a host, and hands back the exact addresses it may
 * connect to. guard_target rejects URLs by scheme and missing host, then passes the host and port
 * to guard_host, which checks an address literal directly or resolves a name on the blocking pool
 * and checks each answer. Both routes go through AddressPolicy::check and from there to the IPv4
 * and IPv6 rules. A refusal comes back as text in the error, while success carries a pin list that
 * resolve_entry and client_pin can format for curl. A connection must use those pinned addresses,
 * because a second lookup could answer differently from the one that was checked.
 */
#include "engine/capabilities/tools/web/url_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/toolkit/blocking_pool.h"

namespace vintrel::tools {
namespace {

std::string refusal(const IpAddress& address, std::string_view reason) {
  return "refusing to connect to " + address.to_string() + " (" + std::string(reason) +
         ") — SSRF protection";
}

// The first IPv4 rule that refuses `b` (four bytes), in the order of the rule table.
std::optional<std::string_view> ipv4_refusal_reason(const std::uint8_t* b) {
  if (b[0] == 10) return "private network";
  if (b[0] == 127) return "loopback 127.0.0.0/8";
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return "private network";
  if (b[0] == 192 && b[1] == 168) return "private network";
  if (b[0] == 169 && b[1] == 254) return "link-local / cloud metadata";
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return "broadcast";
  if ((b[0] & 0xF0) == 224) return "multicast";
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return "unspecified 0.0.0.0";
  if (b[0] == 0) return "reserved 0.0.0.0/8";
  if ((b[0] & 0xF0) == 240) return "reserved 240.0.0.0/4";
  // The top two bits of the second byte must be 01, which gives 100.64.x.x to 100.127.x.x.
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return "CGNAT 100.64/10";
  return std::nullopt;
}

bool all_zero(const std::uint8_t* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}

// The IPv4 address that an IPv6 address carries and that a packet to it would in the end reach:
// the IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and SIIT IPv4-translated
// (::ffff:0:a.b.c.d) forms, NAT64's well-known prefix (64:ff9b::/96), whose translator forwards
// to the embedded address, 6to4 (2002:aabb:ccdd::/16), whose relay does the same, and Teredo
// (2001:0::/32), whose relay forwards to the client's address, stored inverted in the last 32 bits.
std::optional<IpAddress> embedded_ipv4(const std::array<std::uint8_t, 16>& b) {
  const auto at = [&](std::size_t first) {
    return IpAddress::v4(b[first], b[first + 1], b[first + 2], b[first + 3]);
  };
  if (all_zero(b.data(), 10) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) {
    return at(12);
  }
  if (all_zero(b.data(), 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) {
    return at(12);
  }
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && all_zero(b.data() + 4, 8)) {
    return at(12);
  }
  // The address follows the two prefix bytes directly: 2002:7f00:1:: holds 7f 00 00 01 in bytes 2
  // to 5, which is 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return at(2);
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    // Flipping all bits undoes the inversion: a final f5ff:fffe becomes 0a 00 00 01, or 10.0.0.1.
    return IpAddress::v4(b[12] ^ 0xFF, b[13] ^ 0xFF, b[14] ^ 0xFF, b[15] ^ 0xFF);
  }
  return std::nullopt;
}

// Local-use NAT64 (64:ff9b:1::/48) translates into a network of the operator's choosing with a
// prefix length of its choosing, so where the IPv4 address sits is unknown: the range is refused
// whole, since its translator is by definition local.
bool is_local_nat64(const std::array<std::uint8_t, 16>& b) {
  return b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0 && b[5] == 1;
}

// Applies the native IPv6 ranges first and then judges an embedded IPv4 address by the IPv4 table.
// An address that matches no rule is accepted, so a range that must be refused needs a rule of its
// own.
Result<void, std::string> check_ipv6(const IpAddress& address) {
  const std::array<std::uint8_t, 16>& b = address.bytes;
  if (all_zero(b.data(), 16)) return Err(refusal(address, "unspecified ::"));
  if (all_zero(b.data(), 15) && b[15] == 1) return Err(refusal(address, "loopback ::1"));
  if (b[0] == 0xFF) return Err(refusal(address, "multicast"));
  if ((b[0] & 0xFE) == 0xFC) return Err(refusal(address, "unique-local fc00::/7"));
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return Err(refusal(address, "link-local fe80::/10"));
  // Deprecated, but routers that still honour it treat it as private to the site.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return Err(refusal(address, "site-local fec0::/10"));
  if (is_local_nat64(b)) return Err(refusal(address, "local-use NAT64 64:ff9b:1::/48"));
  if (const std::optional<IpAddress> inner = embedded_ipv4(b)) {
    if (const auto reason = ipv4_refusal_reason(inner->bytes.data())) {
      return Err(refusal(*inner, *reason));
    }
  }
  return {};
}

std::string_view unbracketed(std::string_view host) {
  // The size test comes first because front() and back() may not be called on an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress address;
  address.family = Family::V4;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress address;
  address.family = Family::V6;
  address.bytes = bytes;
  return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string terminated(text);
  if (terminated.find('\0') != std::string::npos) return std::nullopt;
  in_addr v4_address{};
  // inet_pton takes only four decimal parts here. Short forms such as "127.1" are not literals at
  // this point; Url::parse has already rewritten them as dotted quads for http and https.
  if (::inet_pton(AF_INET, terminated.c_str(), &v4_address) == 1) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4_address.s_addr);
    return IpAddress::v4(b[0], b[1], b[2], b[3]);
  }
  in6_addr v6_address{};
  if (::inet_pton(AF_INET6, terminated.c_str(), &v6_address) == 1) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v6_address.s6_addr, bytes.size());
    return IpAddress::v6(bytes);
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

Result<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host,
                                                               std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type, which would
  // put duplicates in the pin list.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) {
    // EAI_SYSTEM means that the real reason is in errno, so errno is read before any other call
    // can change it.
    return Err(std::string(code == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(code)));
  }
  // Frees the list on every way out from here. The loop copies the addresses out, so the result
  // does not point into it.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // The length is checked before the copy, so that memcpy does not read past a short entry.
    // Entries of other families are skipped, which means a successful lookup can still yield an
    // empty vector.
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in v4_address{};
      std::memcpy(&v4_address, entry->ai_addr, sizeof v4_address);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&v4_address.sin_addr.s_addr);
      addresses.push_back({IpAddress::v4(b[0], b[1], b[2], b[3]), ntohs(v4_address.sin_port)});
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 v6_address{};
      std::memcpy(&v6_address, entry->ai_addr, sizeof v6_address);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), v6_address.sin6_addr.s6_addr, bytes.size());
      addresses.push_back({IpAddress::v6(bytes), ntohs(v6_address.sin6_port)});
    }
  }
  return addresses;
}

Result<void, std::string> is_safe_ip(const IpAddress& address) {
  if (!address.is_v4()) return check_ipv6(address);
  if (const auto reason = ipv4_refusal_reason(address.bytes.data())) {
    return Err(refusal(address, *reason));
  }
  return {};
}

Result<void, std::string> AddressPolicy::check(const IpAddress& address) const {
  // An address equal to a listed peer passes before the rules are consulted, even if it is
  // loopback or private.
  if (std::find(test_peers_.begin(), test_peers_.end(), address) != test_peers_.end()) return {};
  return is_safe_ip(address);
}

Result<GuardedTarget, HostRefusal> guard_host(const std::string& host, std::uint16_t port,
                                              const GuardOptions& options,
                                              const CancellationToken& cancel) {
  const auto refused = [](HostRefusal::Kind kind, std::string text) {
    return Err(HostRefusal{.kind = kind, .text = std::move(text)});
  };
  // An IPv6 host comes in brackets; the address inside is what would be contacted.
  if (const std::optional<IpAddress> literal = IpAddress::parse(unbracketed(host))) {
    if (auto allowed = options.addresses.check(*literal); !allowed) {
      return refused(HostRefusal::Kind::Address, std::move(allowed).error());
    }
    // No name is left to resolve, so `pinned` stays empty; callers must read that as "the host is
    // itself the address", not as a failed lookup.
    return GuardedTarget{.host = host, .port = port, .pinned = {}};
  }

  // The lookup can block for long, so it runs on the pool and this thread waits in receive, where
  // `cancel` can end the wait. The lambda holds its own copies of the resolver, host and port
  // because it may still be running after this function has returned.
  auto lookup = BlockingPool::shared().run(
      [resolver = options.resolver, host, port] { return resolver(host, port); });
  auto answer = lookup.receive(cancel);
  if (!answer) {
    return refused(
        HostRefusal::Kind::LookupFailed,
        "DNS resolution failed for `" + host + "`: " +
            (answer.error() == RecvError::Cancelled ? "cancelled" : "the lookup was abandoned"));
  }
  // There are two layers of failure: `answer` says whether the lookup delivered anything, and the
  // result inside it says whether the resolver succeeded.
  Result<std::vector<SocketAddress>, std::string>& resolved = *answer;
  if (!resolved) {
    return refused(HostRefusal::Kind::LookupFailed,
                   "DNS resolution failed for `" + host + "`: " + resolved.error());
  }
  if (resolved->empty()) {
    return refused(HostRefusal::Kind::NoAddress, "DNS returned no addresses for `" + host + "`");
  }
  for (const SocketAddress& address : *resolved) {
    if (auto allowed = options.addresses.check(address.address); !allowed) {
      return refused(HostRefusal::Kind::Address, std::move(allowed).error());
    }
  }
  return GuardedTarget{.host = host, .port = port, .pinned = std::move(*resolved)};
}

Result<GuardedTarget, std::string> guard_target(const Url& url, const GuardOptions& options,
                                                const CancellationToken& cancel) {
  // Tested before the port is worked out, because http_port falls back to 80 for any scheme other
  // than https.
  if (url.scheme() != "http" && url.scheme() != "https") {
    return Err("scheme `" + url.scheme() + "` not allowed — only http(s) URLs can be fetched");
  }
  const std::string& host = url.host();
  if (host.empty()) return Err("URL has no host: " + url.text());

  const std::uint16_t port = url.http_port();
  auto guarded = guard_host(host, port, options, cancel);
  if (!guarded) return Err(std::move(guarded).error().text);
  return std::move(guarded).value();
}

std::string resolve_entry(std::string_view host, std::uint16_t port, const IpAddress& address) {
  std::string entry(host);
  entry += ':';
  entry += std::to_string(port);
  entry += ':';
  if (address.is_v4()) {
    entry += address.to_string();
  } else {
    entry += '[' + address.to_string() + ']';
  }
  return entry;
}

std::string client_pin(std::string_view host, std::uint16_t port,
                       std::span<const SocketAddress> pinned) {
  std::string entry(host);
  entry += ':';
  entry += std::to_string(port);
  entry += ':';
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    if (i > 0) entry += ',';
    const IpAddress& address = pinned[i].address;
    entry += address.is_v4() ? address.to_string() : '[' + address.to_string() + ']';
  }
  return entry;
}

}  // namespace vintrel::tools
