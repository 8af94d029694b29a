// The shared stream reader as each provider uses it, against a loopback peer that speaks that
// provider's wire form: credentials echoed in any error never reach a message, a surrogate pair
// split across chunks arrives as its character, and a body cut after content is reported (or, for
// Ollama, ends the answer).
#include "engine/capabilities/provider/stream_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/capabilities/provider/anthropic.h"
#include "engine/capabilities/provider/ollama.h"
#include "engine/capabilities/provider/openai_compat.h"
#include "engine/kernel/tool_def.h"
#include "engine/toolkit/json.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/provider_events.h"
#include "tests/support/real_time_limit.h"

namespace vintrel::provider {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::errors_of;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::read_all;
using kelvane::testing::text_of;
using kernel::LlmProvider;
using kernel::Message;
using kernel::ProviderStream;
using kernel::StreamEvent;
using kernel::ToolDef;
using Events = std::vector<StreamEvent>;

// Every peer's provider is configured with this key, so it is a secret the provider knows, while
// the bearer token in the echoed text can be recognised by its form alone.
constexpr std::string_view kEchoedKey = "sk-live-SECRET123";
// What the peer echoes: the key, and a bearer token the request never held.
const std::string kEchoed =
    "key " + std::string(kEchoedKey) + " refused; header Bearer tok-abc.def was seen";

// One provider and its wire form.
struct StreamPeer {
  // Also the trace label, so a failure inside a loop tells which provider it belongs to.
  std::string_view name;
  // Builds a provider whose base URL points at the given server, so each round of a test gets a
  // fresh pair of both.
  std::function<std::shared_ptr<LlmProvider>(const LoopbackHttpServer&)> make;
  // A chunk carrying `escaped`, a JSON string's content, as answer text.
  std::function<std::string(std::string_view escaped)> text;
  // What ends the answer normally.
  std::string end;
  // An error inside the stream whose message is `kEchoed`.
  std::string error;
  // A body that ends after content without what ends the answer is reported as cut; else the
  // answer ends there.
  bool reports_a_cut_body;
};

// `escaped` is pasted in unchanged, so the caller must pass text that is already valid inside a
// JSON string. That is what lets a test send half of a surrogate pair as an escape. The blank line
// at the end closes the event.
std::string anthropic_text(std::string_view escaped) {
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
         "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
         std::string(escaped) + "\"}}\n\n";
}
// Here an event has only a data line, without the event name that the Anthropic form carries.
std::string openai_text(std::string_view escaped) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(escaped) + "\"}}]}\n\n";
}
// One JSON object per line with no event framing; "done":false says that more of the answer
// follows.
std::string ollama_text(std::string_view escaped) {
  return "{\"message\":{\"role\":\"assistant\",\"content\":\"" + std::string(escaped) +
         "\"},\"done\":false}\n";
}

// The order of the entries matters: the test of JSON bodies with status 200 picks peers by index
// and needs the two event-stream providers first.
const std::vector<StreamPeer>& stream_peers() {
  static const std::vector<StreamPeer> all = {
      {"anthropic",
       [](const LoopbackHttpServer& server) -> std::shared_ptr<LlmProvider> {
         AnthropicConfig config(std::string(kEchoedKey), server.url("/"), "claude-x");
         return *AnthropicProvider::create(std::move(config));
       },
       anthropic_text,
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
       "data: {\"type\":\"message_stop\"}\n\n",
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\","
       "\"message\":\"" +
           kEchoed + "\"}}\n\n",
       true},
      {"openai",
       [](const LoopbackHttpServer& server) -> std::shared_ptr<LlmProvider> {
         OpenAiCompatConfig config(std::string(kEchoedKey), server.url("/v1"), "qwen3-coder");
         return *OpenAiCompatProvider::create(std::move(config));
       },
       openai_text,
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
       "data: {\"error\":{\"message\":\"" + kEchoed + "\",\"type\":\"invalid_request_error\"}}\n\n",
       true},
      {"ollama",
       [](const LoopbackHttpServer& server) -> std::shared_ptr<LlmProvider> {
         OllamaConfig config(server.url("/"), "qwen3:8b");
         // The constructor takes only the address and the model, so the key is set apart; without
         // it the provider would have no key to recognise in the echoed error.
         config.api_key = std::string(kEchoedKey);
         return *OllamaProvider::create(std::move(config));
       },
       ollama_text, "{\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true}\n",
       "{\"error\":\"" + kEchoed + "\"}\n", false},
  };
  return all;
}

// The token ends with this function, and callers pass a provider whose temporary handle is dropped
// before they read. The returned stream therefore has to work without the caller keeping either
// one.
Result<ProviderStream, ProviderError> open(LlmProvider& provider) {
  const CancellationToken cancel;
  return provider.chat_stream(std::vector<Message>{Message::user("hi")}, std::vector<ToolDef>{}, {},
                              cancel);
}

// The first two checks show that both credentials are gone. The other two show that the text
// around them survived, so an empty or generic message would not pass as hidden.
void expect_hidden(std::string_view message) {
  EXPECT_EQ(message.find(kEchoedKey), std::string_view::npos) << message;
  EXPECT_EQ(message.find("tok-abc"), std::string_view::npos) << message;
  EXPECT_NE(message.find("key *** refused"), std::string_view::npos) << message;
  EXPECT_NE(message.find("Bearer ***"), std::string_view::npos) << message;
}

TEST(ProviderStreamReaderTest, CredentialsEchoedInAStreamedErrorAreHidden) {
  for (const StreamPeer& peer : stream_peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    // The error comes after some text and before the normal ending, so the stream is already open
    // when it fails, and the ending that follows must not add a second error.
    server.push(ConnectionScript::stream(200, {peer.text("Hi"), peer.error, peer.end}));
    auto stream = open(*peer.make(server));
    ASSERT_TRUE(stream) << stream.error().message;
    const std::vector<ProviderError> errors = errors_of(read_all(*stream));
    ASSERT_EQ(errors.size(), 1u);
    expect_hidden(errors[0].message);
  }
}

TEST(ProviderStreamReaderTest, CredentialsEchoedInAFailedAnswerAreHidden) {
  for (const StreamPeer& peer : stream_peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    // A 400 fails the request before any stream exists, so the error comes from opening it. The
    // same plain JSON body serves all providers.
    server.push(ConnectionScript::respond(400, "{\"error\":\"" + kEchoed + "\"}"));
    auto stream = open(*peer.make(server));
    ASSERT_FALSE(stream);
    expect_hidden(stream.error().message);
  }
}

TEST(ProviderStreamReaderTest, CredentialsEchoedInAJsonBodyWithStatus200AreHidden) {
  const std::vector<std::string> bodies = {
      "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"" + kEchoed +
          "\"}}",
      "{\"error\":{\"message\":\"" + kEchoed + "\",\"code\":\"invalid_api_key\"}}"};
  // Body i is written in the error form of peer i: 0 is Anthropic, 1 is OpenAI.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const StreamPeer& peer = stream_peers()[i];  // the two event-stream providers
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    server.push(ConnectionScript::respond(200, bodies[i], {{"Content-Type", "application/json"}}));
    auto stream = open(*peer.make(server));
    // With status 200 the stream opens normally; the failure shows up only as an event when the
    // body is read.
    ASSERT_TRUE(stream) << stream.error().message;
    const std::vector<ProviderError> errors = errors_of(read_all(*stream));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "upstream_error_body");
    // Sending the same request again is not expected to help, so the error must not invite a
    // retry.
    EXPECT_FALSE(errors[0].retryable);
    expect_hidden(errors[0].message);
  }
}

TEST(ProviderStreamReaderTest, ASurrogatePairSplitAcrossChunksArrivesAsItsCharacter) {
  for (const StreamPeer& peer : stream_peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    server.push(ConnectionScript::stream(
        200, {peer.text("Hello \\ud83c"), peer.text("\\udf0d!"), peer.end}));
    auto stream = open(*peer.make(server));
    ASSERT_TRUE(stream) << stream.error().message;
    const Events events = read_all(*stream);
    EXPECT_EQ(text_of(events), "Hello \U0001F30D!");
    EXPECT_TRUE(errors_of(events).empty());
    // Calling `back` on an empty list is undefined, so the test stops here if nothing arrived.
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().is<StreamEvent::Done>());
  }
}

TEST(ProviderStreamReaderTest, ABodyCutAfterContentEndsAsTheProviderSays) {
  for (const StreamPeer& peer : stream_peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    // `peer.end` is left out, so the body closes cleanly in HTTP terms but the answer has no
    // ending of its own.
    server.push(ConnectionScript::stream(200, {peer.text("Half")}));
    auto stream = open(*peer.make(server));
    ASSERT_TRUE(stream) << stream.error().message;
    const Events events = read_all(*stream);
    // The text received before the cut is delivered in either case; only what follows it differs.
    EXPECT_EQ(text_of(events), "Half");
    const std::vector<ProviderError> errors = errors_of(events);
    if (!peer.reports_a_cut_body) {
      EXPECT_TRUE(errors.empty());
      EXPECT_TRUE(events.back().is<StreamEvent::Done>());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "stream_ended_without_finish");
    // A cut answer must not also be marked as complete, or a caller looking only at the last event
    // would take "Half" for the whole.
    EXPECT_FALSE(events.back().is<StreamEvent::Done>());
  }
}

}  // namespace
}  // namespace vintrel::provider
