// The Anthropic provider against a loopback server, the fixture of its tests: a provider whose only
// waits on the watched clock are its back-offs, and a step of the clock to the next one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/capabilities/provider/anthropic.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider::testing {

class AnthropicProviderTest : public ::testing::Test {
 protected:
  AnthropicProviderTest() { clock_->advance(std::chrono::seconds(1)); }

  AnthropicConfig config() {
    AnthropicConfig c("sk-ant-test", server_.url("/"), "claude-x");
    c.clock = clock_;
    // No wait is pending on the clock but the back-offs.
    c.response_header_timeout = Duration::max();
    c.first_chunk_timeout = Duration::max();
    c.idle_timeout = Duration::max();
    return c;
  }

  static std::shared_ptr<AnthropicProvider> make(AnthropicConfig c) {
    auto provider = AnthropicProvider::create(std::move(c));
    EXPECT_TRUE(provider) << provider.error().message;
    return provider ? *provider : nullptr;
  }

  Duration advance_to_wait() {
    EXPECT_TRUE(clock_->wait_for_pending(1));
    const std::vector<TimePoint> pending = clock_->pending();
    if (pending.empty()) return {};
    const Duration wait = pending.front() - clock_->now();
    clock_->advance(wait);
    return wait;
  }

  kelvane::testing::LoopbackHttpServer server_;
  std::shared_ptr<kelvane::testing::WatchedClock> clock_ =
      std::make_shared<kelvane::testing::WatchedClock>();
};

}  // namespace vintrel::provider::testing
