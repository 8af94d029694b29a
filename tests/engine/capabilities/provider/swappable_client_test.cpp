/*
 * Swaps the shared HTTP client behind a holder and checks who sees which one. A rebuild calls the
 * factory with the TLS cap and, on success, changes what later `get` calls return; handles taken
 * earlier stay as they were.
 */
#include "engine/capabilities/provider/swappable_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/capabilities/provider/client_build.h"

namespace vintrel::provider {
namespace {

using http::HttpClientBuilder;
using http::SharedHttpClient;

SharedHttpClient built(bool cap) {
  HttpClientBuilder builder;
  builder.max_tls_1_2 = cap;
  auto client = builder.build();
  EXPECT_TRUE(client);
  return *client;
}

TEST(SwappableClientTest, RebuildReplacesTheClientForLaterRequestsOnly) {
  std::vector<bool> caps;
  bool fail = false;
  const SharedHttpClient first = built(false);
  SwappableClient client(first, [&](bool cap) -> Result<SharedHttpClient, ProviderError> {
    // Recorded before the failure check, so a refused build still counts as an attempt.
    caps.push_back(cap);
    if (fail) return Err(ProviderError{.message = "http client build failed: no"});
    return built(cap);
  });
  EXPECT_EQ(client.get(), first);

  const SharedHttpClient in_flight = client.get();
  auto rebuilt = client.rebuild(true);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(client.get(), *rebuilt);
  EXPECT_NE(client.get(), in_flight);
  EXPECT_TRUE(client.get()->settings().max_tls_1_2);
  // A request that took the earlier client keeps a working handle.
  EXPECT_FALSE(in_flight->settings().max_tls_1_2);

  // The factory captured this flag by reference, so the next rebuild fails.
  fail = true;
  auto refused = client.rebuild(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "http client build failed: no");
  // A failed rebuild leaves the previous client in place.
  EXPECT_EQ(client.get(), *rebuilt);
  EXPECT_EQ(caps, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vintrel::provider
