// The OpenAI-compatible provider against a loopback service speaking server-sent events, the
// fixture of its stream tests: a provider whose only waits on the watched clock are its back-offs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/capabilities/provider/openai_compat.h"
#include "engine/kernel/tool_def.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider::testing {

class CompatStreamTest : public ::testing::Test {
 protected:
  CompatStreamTest() { clock_->advance(std::chrono::seconds(1)); }

  std::shared_ptr<OpenAiCompatProvider> provider() {
    OpenAiCompatConfig config("sk-test", server_.url("/v1"), "qwen3-coder");
    config.clock = clock_;
    config.response_header_timeout = Duration::max();
    config.first_chunk_timeout = Duration::max();
    config.idle_timeout = Duration::max();
    auto made = OpenAiCompatProvider::create(std::move(config));
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }

  Result<kernel::ProviderStream, ProviderError>
  open(const std::shared_ptr<OpenAiCompatProvider>& p) {
    return p->chat_stream(std::vector<kernel::Message>{kernel::Message::user("hi")},
                          std::vector<kernel::ToolDef>{}, {}, cancel_);
  }

  kelvane::testing::LoopbackHttpServer server_;
  std::shared_ptr<kelvane::testing::WatchedClock> clock_ =
      std::make_shared<kelvane::testing::WatchedClock>();
  CancellationToken cancel_;
};

}  // namespace vintrel::provider::testing
