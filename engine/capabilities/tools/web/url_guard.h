// The address guard of web fetches: which URLs may be contacted at all, and at which addresses.
//
// `guard_target` runs once for every hop of a fetch (the URL the model gave and each redirect
// target). It refuses schemes other than http and https and every address that is not a public
// unicast one (loopback, private networks, link-local and cloud metadata, carrier-grade NAT,
// multicast, broadcast, reserved, and the IPv6 forms that embed such an IPv4 address), and it
// returns the addresses that passed, so that the request connects to exactly those: the name is
// never looked up a second time between the check and the connection, which would let a name
// server answer differently the second time.
//
//   auto url = Url::parse("https://example.com/page");
//   auto target = guard_target(*url, GuardOptions{}, cancel);
//   if (!target) return Err("web_fetch blocked: " + target.error());
//   builder.resolve_overrides = {...target->pinned...};   // connect only where the guard looked
//
// Tests reach their own loopback peers through `AddressPolicyForTests`, which product code never
// defines; the default policy refuses loopback like any other private address.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/web/url.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/result.h"

namespace vintrel::tools {

// An IPv4 or IPv6 address.
struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network order; an IPv4 address uses the first four bytes, the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  [[nodiscard]] static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  [[nodiscard]] static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // A dotted IPv4 address or an IPv6 address (without brackets or zone); none for anything else.
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);

  [[nodiscard]] bool is_v4() const { return family == Family::V4; }
  // The standard text form ("10.0.0.1", "2001:db8::1", "::ffff:10.0.0.1").
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Looks up a host name: its addresses in the resolver's order, or the resolver's error text.
// Blocking; the guard calls it on the blocking pool.
using Resolver = std::function<Result<std::vector<SocketAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo, stream sockets, any address family).
[[nodiscard]] Result<std::vector<SocketAddress>, std::string>
system_resolve(const std::string& host, std::uint16_t port);

// Accepted, or the refusal "refusing to connect to {address} ({reason}) — SSRF protection".
[[nodiscard]] Result<void, std::string> is_safe_ip(const IpAddress& address);

// Which addresses the guard lets through: those `is_safe_ip` accepts. Product code can only build
// this default; tests add exact addresses of their own loopback peers through
// `AddressPolicyForTests` (defined in the tests), so that no setting, file or environment variable
// can ever open the product to a private address.
class AddressPolicy {
 public:
  AddressPolicy() = default;

  [[nodiscard]] Result<void, std::string> check(const IpAddress& address) const;

 private:
  friend struct AddressPolicyForTests;

  std::vector<IpAddress> test_peers_;
};

struct GuardOptions {
  Resolver resolver = system_resolve;
  AddressPolicy addresses{};
};

// What the guard accepted for one hop.
struct GuardedTarget {
  std::string host;  // as the URL gives it
  std::uint16_t port = 0;
  // Every resolved address, in resolver order; empty when the host is itself an address.
  std::vector<SocketAddress> pinned;

  friend bool operator==(const GuardedTarget&, const GuardedTarget&) = default;
};

// Why the guard refused a host, and its refusal text: the lookup failed (or was cancelled), it
// found no address, or an address is not one the policy lets through.
struct HostRefusal {
  enum class Kind : std::uint8_t { LookupFailed, NoAddress, Address };
  Kind kind = Kind::LookupFailed;
  std::string text;

  friend bool operator==(const HostRefusal&, const HostRefusal&) = default;
};

// Resolves `host` (a name, a dotted IPv4 address or a bracketed IPv6 one, as `Url::host` gives
// it) on the blocking pool while this thread waits, and checks every address it finds. Callers
// that word their own refusals (the avatar fetch) use this directly; `guard_target` adds the
// scheme. Nothing is cached: every call resolves afresh.
[[nodiscard]] Result<GuardedTarget, HostRefusal> guard_host(const std::string& host,
                                                            std::uint16_t port,
                                                            const GuardOptions& options,
                                                            const CancellationToken& cancel);

// Checks `url`'s scheme and host and resolves the host through `guard_host`; the error is the
// refusal text.
[[nodiscard]] Result<GuardedTarget, std::string>
guard_target(const Url& url, const GuardOptions& options, const CancellationToken& cancel);

// curl's `--resolve` entry: "{host}:{port}:{address}", the address of IPv6 in brackets.
[[nodiscard]] std::string resolve_entry(std::string_view host, std::uint16_t port,
                                        const IpAddress& address);

// The HTTP client's pin of one guarded host (`HttpClientBuilder::resolve_overrides`): every
// checked address in one entry, in resolver order, so that the client tries them as the resolver
// ordered them: "{host}:{port}:{address}[,{address}...]".
[[nodiscard]] std::string client_pin(std::string_view host, std::uint16_t port,
                                     std::span<const SocketAddress> pinned);

}  // namespace vintrel::tools
