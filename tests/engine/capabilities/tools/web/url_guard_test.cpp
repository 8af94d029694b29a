/*
 * Checks the decision on which addresses and URLs may be fetched, from single addresses up to
 * whole URLs with name lookups. A table-driven resolver stands in for DNS in most tests, so the
 * outcome does not depend on the network. Its answers are set up first, then a GuardOptions is
 * built around it and passed to the guard, which returns either a target with its pinned addresses
 * or a refusal. Refusal texts are compared word for word.
 */
#include "engine/capabilities/tools/web/url_guard.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/engine/capabilities/tools/web/address_policy_for_tests.h"

namespace vintrel::tools {
namespace {

// A text that does not parse marks the test as failed but does not stop it; the default address is
// returned so that a table can still be built.
IpAddress ip(std::string_view text) {
  std::optional<IpAddress> address = IpAddress::parse(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(IpAddress{});
}

std::string refused(std::string_view address, std::string_view reason) {
  return "refusing to connect to " + std::string(address) + " (" + std::string(reason) +
         ") — SSRF protection";
}

TEST(IsSafeIpTest, AppliesTheAddressTables) {
  struct Case {
    std::string_view address;
    std::optional<std::string> refusal;  // none: accepted
  };
  const Case cases[] = {
      // IPv4, in the order of the rules, with the edges of each range.
      {"10.0.0.1", refused("10.0.0.1", "private network")},
      {"10.255.255.255", refused("10.255.255.255", "private network")},
      {"127.0.0.1", refused("127.0.0.1", "loopback 127.0.0.0/8")},
      {"127.255.0.9", refused("127.255.0.9", "loopback 127.0.0.0/8")},
      {"172.16.0.1", refused("172.16.0.1", "private network")},
      {"172.31.255.255", refused("172.31.255.255", "private network")},
      {"172.15.255.255", std::nullopt},
      {"172.32.0.1", std::nullopt},
      {"192.168.1.1", refused("192.168.1.1", "private network")},
      {"192.169.0.1", std::nullopt},
      {"169.254.169.254", refused("169.254.169.254", "link-local / cloud metadata")},
      {"255.255.255.255", refused("255.255.255.255", "broadcast")},
      {"224.0.0.1", refused("224.0.0.1", "multicast")},
      {"239.255.255.255", refused("239.255.255.255", "multicast")},
      {"0.0.0.0", refused("0.0.0.0", "unspecified 0.0.0.0")},
      {"0.1.2.3", refused("0.1.2.3", "reserved 0.0.0.0/8")},
      {"240.0.0.1", refused("240.0.0.1", "reserved 240.0.0.0/4")},
      {"255.255.255.254", refused("255.255.255.254", "reserved 240.0.0.0/4")},
      {"100.64.0.1", refused("100.64.0.1", "CGNAT 100.64/10")},
      {"100.127.255.255", refused("100.127.255.255", "CGNAT 100.64/10")},
      {"100.128.0.1", std::nullopt},
      {"100.63.255.255", std::nullopt},
      {"198.51.100.7", std::nullopt},  // documentation ranges are public as far as the guard goes
      {"203.0.113.7", std::nullopt},
      {"8.8.8.8", std::nullopt},
      // IPv6.
      {"::", refused("::", "unspecified ::")},
      {"::1", refused("::1", "loopback ::1")},
      {"ff02::1", refused("ff02::1", "multicast")},
      {"fc00::1", refused("fc00::1", "unique-local fc00::/7")},
      {"fdff:ffff::1", refused("fdff:ffff::1", "unique-local fc00::/7")},
      {"fe80::1", refused("fe80::1", "link-local fe80::/10")},
      {"febf::1", refused("febf::1", "link-local fe80::/10")},
      {"fec0::1", refused("fec0::1", "site-local fec0::/10")},
      {"feff::1", refused("feff::1", "site-local fec0::/10")},
      // IPv6 forms that carry an IPv4 address are judged, and named, by that address.
      {"::ffff:10.0.0.1", refused("10.0.0.1", "private network")},
      {"::10.0.0.1", refused("10.0.0.1", "private network")},
      {"::ffff:127.0.0.1", refused("127.0.0.1", "loopback 127.0.0.0/8")},
      {"::ffff:169.254.169.254", refused("169.254.169.254", "link-local / cloud metadata")},
      {"64:ff9b::a00:1", refused("10.0.0.1", "private network")},
      {"64:ff9b::7f00:1", refused("127.0.0.1", "loopback 127.0.0.0/8")},
      {"2002:a9fe:a9fe::1", refused("169.254.169.254", "link-local / cloud metadata")},
      {"2002:c0a8:0101::", refused("192.168.1.1", "private network")},
      // SIIT's IPv4-translated form.
      {"::ffff:0:a00:1", refused("10.0.0.1", "private network")},
      {"::ffff:0:7f00:1", refused("127.0.0.1", "loopback 127.0.0.0/8")},
      {"::ffff:0:cb00:7107", std::nullopt},
      // Teredo: the client address sits inverted in the last 32 bits.
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", refused("127.0.0.1", "loopback 127.0.0.0/8")},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", refused("10.0.0.1", "private network")},
      {"2001:0:4136:e378:8000:63bf:34ff:8ef8", std::nullopt},
      // Local-use NAT64 translates into a local network: refused whatever it embeds.
      {"64:ff9b:1::a00:1", refused("64:ff9b:1::a00:1", "local-use NAT64 64:ff9b:1::/48")},
      {"64:ff9b:1:ffff::cb00:7107",
       refused("64:ff9b:1:ffff::cb00:7107", "local-use NAT64 64:ff9b:1::/48")},
      {"64:ff9b:2::1", std::nullopt},
      {"::ffff:203.0.113.7", std::nullopt},
      {"64:ff9b::cb00:7107", std::nullopt},
      {"2002:cb00:7107::1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"2606:4700::1111", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<void, std::string> verdict = is_safe_ip(ip(c.address));
    if (c.refusal) {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), *c.refusal);
    } else {
      EXPECT_TRUE(verdict) << verdict.error();
    }
  }
}

TEST(IpAddressTest, ParsesOnlyPlainAddressTexts) {
  EXPECT_EQ(ip("203.0.113.7"), IpAddress::v4(203, 0, 113, 7));
  EXPECT_EQ(ip("2001:db8::1").to_string(), "2001:db8::1");
  EXPECT_EQ(ip("::ffff:10.0.0.1").to_string(), "::ffff:10.0.0.1");
  for (const std::string_view text :
       {"[::1]", "127.1", "2130706433", "example.com", "fe80::1%lo", "1.2.3.4.5", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IpAddress::parse(text));
  }
}

// The entry is host, port and address joined by colons, so an IPv6 address needs brackets to keep
// its own colons apart from the separators. The host is copied as given, including upper case.
TEST(ResolveEntryTest, BracketsOnlyIPv6Addresses) {
  EXPECT_EQ(resolve_entry("example.com", 443, ip("2001:db8::1")), "example.com:443:[2001:db8::1]");
  EXPECT_EQ(resolve_entry("example.com", 443, ip("203.0.113.7")), "example.com:443:203.0.113.7");
  EXPECT_EQ(resolve_entry("H", 8080, ip("198.51.100.7")), "H:8080:198.51.100.7");
}

// Unlike resolve_entry, which writes one address, this joins them with commas in the order given.
// An empty list still yields the host and port with nothing after the last colon.
TEST(ClientPinTest, NamesEveryCheckedAddressInOneEntry) {
  const std::vector<SocketAddress> pinned = {{ip("2001:db8::1"), 443}, {ip("203.0.113.7"), 443}};
  EXPECT_EQ(client_pin("example.com", 443, pinned), "example.com:443:[2001:db8::1],203.0.113.7");
  EXPECT_EQ(client_pin("example.com", 443, {}), "example.com:443:");
}

TEST(AddressPolicyTest, OnlyTestsExemptExactAddresses) {
  const AddressPolicy standard;
  ASSERT_FALSE(standard.check(ip("127.0.0.1")));
  EXPECT_EQ(standard.check(ip("127.0.0.1")).error(), refused("127.0.0.1", "loopback 127.0.0.0/8"));

  const AddressPolicy for_tests = AddressPolicyForTests::exempting({ip("127.0.0.1"), ip("::1")});
  EXPECT_TRUE(for_tests.check(ip("127.0.0.1")));
  EXPECT_TRUE(for_tests.check(ip("::1")));
  EXPECT_TRUE(for_tests.check(ip("203.0.113.7")));
  EXPECT_FALSE(for_tests.check(ip("127.0.0.2")));
  EXPECT_FALSE(for_tests.check(ip("::ffff:127.0.0.1")));
  EXPECT_FALSE(for_tests.check(ip("10.0.0.5")));
}

// A resolver answering from a table, recording what it was asked.
class FakeResolver {
 public:
  // Has to be called before lookups start, because the table is read without the lock. If a host
  // is added twice, the first answer wins.
  void answer(std::string host, Result<std::vector<SocketAddress>, std::string> result) {
    answers_.emplace_back(std::move(host), std::move(result));
  }

  // The returned function keeps a pointer to this object, so the object must outlive every
  // GuardOptions that holds it.
  Resolver resolver() {
    return [this](const std::string& host,
                  std::uint16_t port) -> Result<std::vector<SocketAddress>, std::string> {
      {
        // The question is recorded before the table is searched, so names without an answer show
        // up in asked() too. The lock allows the lookup to run on a thread other than the test's.
        std::lock_guard guard(mutex_);
        asked_.emplace_back(host, port);
      }
      for (const auto& [name, result] : answers_) {
        if (name == host) return result;
      }
      return Err(std::string("no such name in the test's table"));
    };
  }

  // Returns a copy made under the lock, so the caller can compare it while lookups may still be
  // recorded.
  std::vector<std::pair<std::string, std::uint16_t>> asked() const {
    std::lock_guard guard(mutex_);
    return asked_;
  }

 private:
  std::vector<std::pair<std::string, Result<std::vector<SocketAddress>, std::string>>> answers_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::uint16_t>> asked_;
};

// Gives each address the same port and keeps the order, which the pinning test depends on.
std::vector<SocketAddress> at(std::initializer_list<std::string_view> addresses,
                              std::uint16_t port) {
  std::vector<SocketAddress> out;
  for (const std::string_view address : addresses) out.push_back({ip(address), port});
  return out;
}

// Runs the guard with a token that is never cancelled. If the text does not parse, the test is
// marked as failed and the parse error is returned, so the caller still gets a result to look at.
Result<GuardedTarget, std::string> guard(std::string_view text, const GuardOptions& options) {
  const auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  if (!url) return Err(url.error());
  return guard_target(*url, options, CancellationToken::never());
}

TEST(GuardTargetTest, RefusesBySchemeHostAndAddress) {
  FakeResolver names;
  names.answer("public.test", at({"203.0.113.7"}, 80));
  names.answer("mixed.test", at({"203.0.113.7", "10.1.2.3"}, 80));
  names.answer("empty.test", std::vector<SocketAddress>{});
  names.answer("broken.test", Err(std::string("Name or service not known")));
  const GuardOptions options{.resolver = names.resolver()};

  struct Case {
    std::string_view url;
    std::string refusal;
  };
  const Case cases[] = {
      {"ftp://files.example/x", "scheme `ftp` not allowed — only http(s) URLs can be fetched"},
      {"file:///etc/passwd", "scheme `file` not allowed — only http(s) URLs can be fetched"},
      {"http://127.0.0.1:8080/", refused("127.0.0.1", "loopback 127.0.0.0/8")},
      {"http://169.254.169.254/latest/meta-data",
       refused("169.254.169.254", "link-local / cloud metadata")},
      {"http://2130706433/", refused("127.0.0.1", "loopback 127.0.0.0/8")},
      {"http://0x7f000001/", refused("127.0.0.1", "loopback 127.0.0.0/8")},
      {"http://10.0.0.5/", refused("10.0.0.5", "private network")},
      {"http://[::1]:8080/", refused("::1", "loopback ::1")},
      {"http://[::ffff:10.0.0.1]/", refused("10.0.0.1", "private network")},
      {"http://[64:ff9b::a00:1]/", refused("10.0.0.1", "private network")},
      {"http://[fec0::1]/", refused("fec0::1", "site-local fec0::/10")},
      {"http://mixed.test/", refused("10.1.2.3", "private network")},
      {"http://empty.test/", "DNS returned no addresses for `empty.test`"},
      {"http://broken.test/", "DNS resolution failed for `broken.test`: Name or service not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto target = guard(c.url, options);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), c.refusal);
  }
}

// Covers the same refusals one level lower, where a kind comes with the text. Callers can thus
// tell a forbidden address from a failed lookup, and that in turn from a lookup that worked but
// found nothing. An IPv6 host is passed in brackets, as it stands in a URL.
TEST(GuardHostTest, SaysWhyAHostWasRefused) {
  FakeResolver names;
  names.answer("mixed.test", at({"203.0.113.7", "10.1.2.3"}, 443));
  names.answer("empty.test", std::vector<SocketAddress>{});
  names.answer("broken.test", Err(std::string("Name or service not known")));
  const GuardOptions options{.resolver = names.resolver()};
  using Kind = HostRefusal::Kind;
  struct Case {
    std::string_view host;
    HostRefusal refusal;
  };
  const Case cases[] = {
      {"[::1]", {Kind::Address, refused("::1", "loopback ::1")}},
      {"10.0.0.5", {Kind::Address, refused("10.0.0.5", "private network")}},
      {"mixed.test", {Kind::Address, refused("10.1.2.3", "private network")}},
      {"empty.test", {Kind::NoAddress, "DNS returned no addresses for `empty.test`"}},
      {"broken.test",
       {Kind::LookupFailed, "DNS resolution failed for `broken.test`: Name or service not known"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto target = guard_host(std::string(c.host), 443, options, CancellationToken::never());
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), c.refusal);
  }
}

// Pins must hold the checked addresses in the resolver's order, so the connection goes where the
// check looked. The cases also cover the default ports, 80 and 443, and a host in mixed case,
// which is lowered before the lookup.
TEST(GuardTargetTest, PinsEveryResolvedAddressInResolverOrder) {
  FakeResolver names;
  names.answer("public.test", at({"2001:db8::7", "203.0.113.7"}, 8443));
  names.answer("plain.test", at({"198.51.100.7"}, 80));
  names.answer("secure.test", at({"198.51.100.8"}, 443));
  const GuardOptions options{.resolver = names.resolver()};

  struct Case {
    std::string_view url;
    GuardedTarget target;
  };
  const Case cases[] = {
      {"https://public.test:8443/a",
       {.host = "public.test", .port = 8443, .pinned = at({"2001:db8::7", "203.0.113.7"}, 8443)}},
      {"http://plain.test/",
       {.host = "plain.test", .port = 80, .pinned = at({"198.51.100.7"}, 80)}},
      {"HTTPS://Secure.Test/",
       {.host = "secure.test", .port = 443, .pinned = at({"198.51.100.8"}, 443)}},
      // An address host is checked as it stands and not looked up.
      {"http://203.0.113.9:81/", {.host = "203.0.113.9", .port = 81, .pinned = {}}},
      {"https://[2001:db8::9]/", {.host = "[2001:db8::9]", .port = 443, .pinned = {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto target = guard(c.url, options);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, c.target);
  }
  // Five URLs lead to three lookups, because the two address hosts are missing from the list. The
  // port passed to the resolver is the URL's own or its scheme's default.
  const std::vector<std::pair<std::string, std::uint16_t>> asked = {
      {"public.test", 8443}, {"plain.test", 80}, {"secure.test", 443}};
  EXPECT_EQ(names.asked(), asked);
}

TEST(GuardTargetTest, RefusesLocalhostThroughTheSystemResolver) {
  // The name is refused by the address it resolves to, never by its text.
  const auto target = guard("http://localhost:8080/", GuardOptions{});
  ASSERT_FALSE(target);
  // Which loopback address is met first depends on how the machine resolves localhost, so a
  // refusal naming either one is accepted.
  EXPECT_TRUE(target.error() == refused("127.0.0.1", "loopback 127.0.0.0/8") ||
              target.error() == refused("::1", "loopback ::1"))
      << target.error();
}

// The resolver blocks until the test releases it, and that happens only after guard_target has
// returned. A guard that waited for the lookup despite the cancellation would therefore hang here
// instead of passing.
TEST(GuardTargetTest, GivesUpOnALookupWhenCancelled) {
  std::promise<void> release;
  // A shared future can be copied, which std::function requires of the lambda that captures it; a
  // plain std::future can only be moved. The lambda holds its own copy, so a lookup still under
  // way does not refer to this local variable.
  std::shared_future<void> released = release.get_future().share();
  const GuardOptions options{
      .resolver = [released](const std::string&,
                             std::uint16_t) -> Result<std::vector<SocketAddress>, std::string> {
        released.wait();
        return at({"203.0.113.7"}, 80);
      }};
  const auto url = Url::parse("http://slow.test/");
  ASSERT_TRUE(url);
  CancellationToken cancel;
  cancel.cancel();
  const auto target = guard_target(*url, options, cancel);
  // Lets a lookup that is still blocked come to its end. This stands before the assertions,
  // because a failing ASSERT would leave the function without reaching it.
  release.set_value();
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "DNS resolution failed for `slow.test`: cancelled");
}

}  // namespace
}  // namespace vintrel::tools
