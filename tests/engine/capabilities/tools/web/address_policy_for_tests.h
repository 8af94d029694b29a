// AddressPolicyForTests: the one way to build an address policy that lets the guard reach the
// tests' own loopback peers. It lives only in the tests, so product code cannot exempt anything.
//
//   RetrieveOptions options;
//   options.guard.addresses = AddressPolicyForTests::exempting({*IpAddress::parse("127.0.0.1")});
#pragma once

#include <utility>
#include <vector>

#include "engine/capabilities/tools/web/url_guard.h"

namespace vintrel::tools {

struct AddressPolicyForTests {
  // The default policy, except that exactly these addresses are accepted.
  static AddressPolicy exempting(std::vector<IpAddress> peers) {
    AddressPolicy policy;
    policy.test_peers_ = std::move(peers);
    return policy;
  }
};

}  // namespace vintrel::tools
