// Helpers shared by the round recovery tests that run a whole session: a wait on its manual clock,
// and the provider failures the cases script.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kernel/agent/builder.h"
#include "engine/kernel/provider_error.h"
#include "tests/engine/kernel/agent/session_harness.h"

namespace vintrel::kernel::testing {

// Waits until the session sleeps on a timer, checks how long that timer is, and lets it run out.
inline void expect_wait_and_pass(SessionHarness& session, Duration expected) {
  ASSERT_TRUE(session.clock().wait_for_pending(1));
  EXPECT_EQ(session.clock().pending().front() - session.clock().now(), expected);
  session.clock().advance(expected);
}

inline SessionHarness::Options configured(SessionHarness::Configure configure) {
  return SessionHarness::Options{.configure = std::move(configure)};
}

inline const ProviderError kUnavailable{
    .message = "HTTP 503: busy", .http_status = 503, .attempts = 1, .retryable = true};
inline const ProviderError kSlowDown{.message = "HTTP 429: slow down", .http_status = 429,
                                     .attempts = 1};

}  // namespace vintrel::kernel::testing
