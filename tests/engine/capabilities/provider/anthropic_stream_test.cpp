// What only the Anthropic stream does; the reconnects, time-outs and breaks that every provider's
// stream shares are the table of open_loop_test.cpp.
#include "engine/capabilities/provider/anthropic_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/capabilities/provider/anthropic.h"
#include "engine/kernel/tool_def.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/provider_events.h"

namespace vintrel::provider {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::read_all;
using kernel::Message;
using kernel::ProviderStream;
using kernel::StreamEvent;
using kernel::ToolDef;
using Events = std::vector<StreamEvent>;

TEST(AnthropicStreamTest, AnErrorEventEndsTheStream) {
  LoopbackHttpServer server;
  server.push(ConnectionScript()
                  .read_request()
                  .head(200)
                  .chunk("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{"
                         "\"id\":\"m\",\"usage\":{\"input_tokens\":3}}}\n\n"
                         "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                         "\"message\":\"Overloaded\"}}\n\n")
                  .wait(std::make_shared<Gate>()));
  auto provider = AnthropicProvider::create(AnthropicConfig("sk-ant", server.url("/"), "claude-x"));
  ASSERT_TRUE(provider) << provider.error().message;
  auto stream = (*provider)->chat_stream(std::vector<Message>{Message::user("hi")},
                                         std::vector<ToolDef>{}, {}, CancellationToken());
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(read_all(*stream),
            (Events{StreamEvent::ResponseId{"m"},
                    StreamEvent::Error{
                        ProviderError{.message = "provider error: [overloaded_error] Overloaded",
                                      .code = "overloaded_error",
                                      .http_status = 529,
                                      .retryable = true}}}));
}

}  // namespace
}  // namespace vintrel::provider
