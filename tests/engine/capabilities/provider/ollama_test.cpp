/*
 * Runs OllamaProvider against a loopback server and checks both the request it sends and the
 * events or error it gives back. A test typically pushes a connection script, opens a stream
 * through the fixture, drains it with read_all and compares the result. The script is pushed
 * before the open, so that the server has its answer ready when the request arrives. The two tests
 * at the start need no server, as they only look at the configuration and at what the provider
 * reports of it.
 */
#include "engine/capabilities/provider/ollama.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/provider/ollama_fixture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/provider_events.h"
#include "tests/support/scoped_locale.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kelvane::testing::ConnectionScript;
using kelvane::testing::read_all;
using kelvane::testing::RecordedRequest;
using kernel::Message;
using kernel::StreamEvent;
using std::chrono::seconds;
using Events = std::vector<StreamEvent>;
using testing::done_line;
using testing::OllamaProviderTest;
using testing::tool_call_line;

// An answer line that leaves the stream open; the tests that need a proper end send kDoneLine
// after it.
constexpr std::string_view kTextLine =
    R"({"model":"m","message":{"role":"assistant","content":"Hello"},"done":false})"
    "\n";
// Decodes to a usage of 12 and 3 tokens, then Done. Its last byte is the line feed, which one test
// below cuts off.
constexpr std::string_view kDoneLine =
    R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":12,"eval_count":3})"
    "\n";

// Returns the first error, or null if there is none. The pointer leads into `events`, so the
// vector must outlive it: keep the result of read_all in a variable rather than passing it
// straight in.
const ProviderError* error_of(const Events& events) {
  for (const StreamEvent& event : events) {
    if (const auto* error = event.get_if<StreamEvent::Error>()) return &error->error;
  }
  return nullptr;
}

TEST(OllamaConfigTest, HasItsDefaults) {
  const OllamaConfig config("http://127.0.0.1:11434", "llava:13b");
  EXPECT_EQ(config.api_key, "");
  EXPECT_EQ(config.model, "llava:13b");
  EXPECT_TRUE(config.effort_levels.empty());
  EXPECT_EQ(config.user_agent, std::nullopt);
  EXPECT_EQ(config.wire_dump_dir, std::nullopt);
  EXPECT_EQ(config.num_predict, std::nullopt);
  EXPECT_EQ(config.num_ctx, std::nullopt);
  EXPECT_EQ(config.idle_timeout, seconds(120));
  EXPECT_EQ(config.first_chunk_timeout, seconds(120));
  EXPECT_EQ(config.connect_timeout, seconds(30));
  EXPECT_EQ(config.retry, RetryConfig{});
  EXPECT_EQ(config.context_window, 8192u);
  // Nobody set this: it follows from the model name. "llava:13b" gives true, "llama3.1:8b" at the
  // end of the test gives false.
  EXPECT_TRUE(config.supports_vision);
  EXPECT_FALSE(config.think);
  EXPECT_FALSE(OllamaConfig("http://h", "llama3.1:8b").supports_vision);
}

TEST(OllamaProviderInterfaceTest, ReportsItsConfiguration) {
  // Both trailing slashes are dropped before the path is added, so the chat URL holds no double
  // slash.
  OllamaConfig config("http://127.0.0.1:11434//", "qwen3:8b");
  config.context_window = 32768;
  config.effort_levels = {"low", "high"};
  auto provider = OllamaProvider::create(config);
  ASSERT_TRUE(provider) << provider.error().message;
  EXPECT_EQ((*provider)->chat_url(), "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ((*provider)->model_name(), "qwen3:8b");
  EXPECT_EQ((*provider)->context_window(), 32768u);
  EXPECT_FALSE((*provider)->supports_vision());
  EXPECT_EQ((*provider)->effort_levels(), (std::vector<std::string>{"low", "high"}));

  OllamaConfig broken("http://h", "m");
  // A line break cannot stand in a header value, so create() hands back an error instead of a
  // provider.
  broken.user_agent = "bad\r\nagent";
  auto refused = OllamaProvider::create(broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("http client build failed: "))
      << refused.error().message;
}

TEST_F(OllamaProviderTest, PostsTheBodyWithItsHeaders) {
  struct Case {
    const char* name;
    std::string api_key;
    // Bound in this order before the request. The first binding wins, even an empty one: after ""
    // the later "sess-3" is ignored and no session header is sent.
    std::vector<std::string> bindings;
    // No value means that the header must be absent, not empty; an empty API key therefore sends
    // no authorization at all.
    std::optional<std::string> authorization;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {"key and session", "sk-test", {"sess-1", "sess-2"}, "Bearer sk-test", "sess-1"},
      {"neither", "", {}, std::nullopt, std::nullopt},
      {"empty session bound first", "", {"", "sess-3"}, std::nullopt, std::nullopt},
  };
  // The server lives for the whole test and keeps the requests of earlier cases. Waiting for one
  // more each time, 1, 2, then 3, makes back() the request of the current case.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::stream(200, {std::string(kDoneLine)}));
    OllamaConfig cfg = config();
    cfg.api_key = c.api_key;
    auto provider = make(cfg);
    for (const std::string& id : c.bindings) provider->bind_session_id(id);
    auto stream = open(provider).get();
    ASSERT_TRUE(stream) << stream.error().message;
    (void)read_all(*stream);

    ASSERT_TRUE(server_.wait_for_requests(++seen));
    const RecordedRequest request = server_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/chat");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "vintrel");
    EXPECT_EQ(request.header("authorization"), c.authorization);
    EXPECT_EQ(request.header("x-vintrel-session-id"), c.session);
    // Compared as parsed JSON, so spacing does not matter. The expected value comes from
    // build_request_body itself: this shows that the provider sends that body for this
    // configuration, not that the body's content is right.
    EXPECT_EQ(Json::parse(request.body),
              build_request_body(cfg, std::vector<Message>{Message::user("hi")}, {}, {}));
  }
}

TEST_F(OllamaProviderTest, StreamsTheDecodedEvents) {
  // The second chunk stops inside a string, after "Hel", and the third goes on with "lo". The line
  // is decoded only once it is whole, so a single delta "Hello" comes out.
  server_.push(
      ConnectionScript::stream(200, {R"({"message":{"content":"","thinking":"hm"},"done":false})"
                                     "\n{\"message\":{\"content\":\"Hel",
                                     "lo\"},\"done\":false}\n", std::string(kDoneLine)}));
  auto stream = open(make(config())).get();
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(read_all(*stream),
            (Events{StreamEvent::ReasoningDelta{"hm"}, StreamEvent::TextDelta{"Hello"},
                    StreamEvent::Usage{{.prompt = 12, .completion = 3}}, StreamEvent::Done{}}));
}

// A server may repeat the key in its error text, so the provider masks it as *** before the
// message reaches the caller.
TEST_F(OllamaProviderTest, ErrorLinesNeverShowTheKey) {
  server_.push(ConnectionScript::stream(200, {R"({"error":"token sk-secret is not allowed here"})"
                                              "\n",
                                              std::string(kDoneLine)}));
  OllamaConfig cfg = config();
  cfg.api_key = "sk-secret";
  auto stream = open(make(cfg)).get();
  ASSERT_TRUE(stream) << stream.error().message;
  const Events events = read_all(*stream);
  const ProviderError* error = error_of(events);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "provider error: token *** is not allowed here");
  // An error line does not end the stream: the done line after it is still read.
  EXPECT_TRUE(events.back().is<StreamEvent::Done>());
}

TEST_F(OllamaProviderTest, KeepsToolCallIdsUniqueAcrossStreams) {
  // One provider for both rounds, since the numbering has to go on from one of its streams to the
  // next. The second round's only call is therefore ollama_call_1.
  auto provider = make(config());
  std::vector<std::string> ids;
  for (int round = 0; round < 2; ++round) {
    server_.push(ConnectionScript::stream(
        200, {tool_call_line("read", Json{{"path", "a"}}), done_line("stop")}));
    auto stream = open(provider).get();
    ASSERT_TRUE(stream) << stream.error().message;
    for (const StreamEvent& event : read_all(*stream)) {
      if (const auto* call = event.get_if<StreamEvent::ToolCall>()) ids.push_back(call->id);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ollama_call_0", "ollama_call_1"}));
}

TEST_F(OllamaProviderTest, ExplainsAFinalStatus) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string message;
    bool retryable;
  };
  // The message is taken from the body's `error` text if there is one, else from the body as it
  // stands. The long body of 3000 bytes is cut to its first 2048, followed by an ellipsis, which
  // is three bytes in UTF-8. Of these statuses only the 500 counts as retryable.
  const Case cases[] = {
      {"unauthorized, key masked", 401, R"({"error":"invalid key sk-secret"})",
       "API key 未授权或已失效（HTTP 401）：invalid key ***", false},
      {"missing model", 404, R"({"error":"model \"x\" not found, try pulling it first"})",
       "HTTP 404: model \"x\" not found, try pulling it first", false},
      {"plain body", 500, "<html>oops</html>", "HTTP 500: <html>oops</html>", true},
      {"long body is cut", 400, std::string(3000, 'e'),
       "HTTP 400: " + std::string(2048, 'e') + "\xE2\x80\xA6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::respond(c.status, c.body));
    OllamaConfig cfg = config();
    cfg.api_key = "sk-secret";
    // With a single attempt the 500 is reported at once. A further attempt would first wait out a
    // back-off on the watched clock, which this test never moves, and get() would block.
    cfg.retry.max_attempts = 1;
    auto result = open(make(cfg)).get();
    ASSERT_FALSE(result);
    // Compares the whole error, so the fields not named here, such as the code and the
    // retry-after, must still have their defaults.
    EXPECT_EQ(result.error(), (ProviderError{.message = c.message,
                                             .http_status = c.status,
                                             .attempts = 1,
                                             .retryable = c.retryable}));
  }
}

TEST_F(OllamaProviderTest, EveryEndOfTheBodyEndsTheAnswer) {
  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    Events expected;
  };
  // The done line without its line feed. It is complete JSON, yet it counts as an unfinished line
  // and is dropped, so the case expects no usage event; the Done comes from the end of the body.
  const std::string unterminated_done(kDoneLine.substr(0, kDoneLine.size() - 1));
  const Case cases[] = {
      {"without a done line",
       {std::string(kTextLine)},
       {StreamEvent::TextDelta{"Hello"}, StreamEvent::Done{}}},
      {"a last line without a line feed is not read",
       {std::string(kTextLine), unterminated_done},
       {StreamEvent::TextDelta{"Hello"}, StreamEvent::Done{}}},
      {"an empty body", {}, {StreamEvent::Done{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::stream(200, c.chunks));
    auto stream = open(make(config())).get();
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(read_all(*stream), c.expected);
  }
}

TEST_F(OllamaProviderTest, ContentModerationIsExplained) {
  // The explanation is worded in the active locale, so English is held for the whole test to make
  // the phrase searched for below predictable.
  const kelvane::testing::ScopedLocale english(i18n::Locale::English);
  server_.push(ConnectionScript::respond(
      400, R"({"error":"content_filter: output data may contain inappropriate content"})"));
  OllamaConfig cfg = config();
  cfg.retry.max_attempts = 1;
  auto result = open(make(cfg)).get();
  ASSERT_FALSE(result);
  // Looks for one phrase only, which leaves the rest of the wording free to change.
  EXPECT_NE(result.error().message.find("blocked this reply"), std::string::npos)
      << result.error().message;
}

}  // namespace
}  // namespace vintrel::provider
