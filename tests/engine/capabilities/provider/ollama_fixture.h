// The Ollama provider against a loopback server, the fixture of its tests: the lines of a tool
// call and of a done answer, and a provider whose only waits on the watched clock are back-offs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/ollama.h"
#include "engine/kernel/tool_def.h"
#include "engine/toolkit/json.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider::testing {

inline std::string tool_call_line(std::string_view name, const json::Json& arguments) {
  return json::dump(json::Json{
             {"model", "m"},
             {"message",
              {{"role", "assistant"},
               {"content", ""},
               {"tool_calls",
                json::Json::array({json::Json{
                    {"function", {{"name", std::string(name)}, {"arguments", arguments}}}}})}}},
             {"done", false}}) +
         "\n";
}

inline std::string done_line(std::string_view reason) {
  return json::dump(json::Json{{"model", "m"},
                               {"message", {{"role", "assistant"}, {"content", ""}}},
                               {"done", true},
                               {"done_reason", std::string(reason)},
                               {"prompt_eval_count", 20},
                               {"eval_count", 5}}) +
         "\n";
}

class OllamaProviderTest : public ::testing::Test {
 protected:
  // Time starts past zero, so that an unlimited body wait (Duration::max()) sets no deadline at
  // all instead of one at the very end of time.
  OllamaProviderTest() { clock_->advance(std::chrono::seconds(1)); }

  OllamaConfig config(std::string model = "llama3.1:8b") {
    OllamaConfig c(server_.url("/"), std::move(model));
    c.clock = clock_;
    // No body wait is pending on the clock unless a test sets one: the only waits are back-offs.
    c.first_chunk_timeout = Duration::max();
    c.idle_timeout = Duration::max();
    return c;
  }

  static std::shared_ptr<OllamaProvider> make(OllamaConfig c) {
    auto provider = OllamaProvider::create(std::move(c));
    EXPECT_TRUE(provider) << provider.error().message;
    return provider ? *provider : nullptr;
  }

  std::future<Result<kernel::ProviderStream, ProviderError>>
  open(std::shared_ptr<OllamaProvider> provider, kernel::ChatOptions options = {},
       std::vector<kernel::Message> messages = {kernel::Message::user("hi")}) {
    return std::async(std::launch::async, [this, provider, options, messages] {
      return provider->chat_stream(messages, std::vector<kernel::ToolDef>{}, options, cancel_);
    });
  }

  // Moves the clock to the next pending wait, which must be the only one.
  Duration advance_to_wait() {
    EXPECT_TRUE(clock_->wait_for_pending(1));
    const std::vector<TimePoint> pending = clock_->pending();
    EXPECT_EQ(pending.size(), 1u);
    if (pending.empty()) return {};
    const Duration wait = pending.front() - clock_->now();
    clock_->advance(wait);
    return wait;
  }

  kelvane::testing::LoopbackHttpServer server_;
  std::shared_ptr<kelvane::testing::WatchedClock> clock_ =
      std::make_shared<kelvane::testing::WatchedClock>();
  CancellationToken cancel_;
};

}  // namespace vintrel::provider::testing
