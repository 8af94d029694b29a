/*
 * Exercises a web search tool that adds advice to rate-limit failures and then holds back further
 * requests for sixty seconds. A loopback server plays the search service with scripted replies,
 * and a manual clock moves time, so no test waits or reaches the network outside. The number of
 * requests the server has seen tells a held-back call from a sent one. Failed outputs are also
 * searched for the key, because the scripted error bodies quote it.
 */
#include "app/kernel_host/assembly/web_search_hint_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "tests/support/loopback_http_server.h"

namespace kelvane::host_tools {
namespace {

using kelvane::testing::closed_port;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using vintrel::ManualClock;
using vintrel::kernel::ToolContext;
using vintrel::kernel::ToolResult;
using namespace std::chrono_literals;

constexpr std::string_view kExaKey = "exa-secret-4f9a";
constexpr std::string_view kQuery = R"({"query":"libcurl multi"})";

// A reply of the search service that carries one hit.
std::string hit_reply() {
  // One server-sent event: a `data:` line closed by a blank line, which is why the text ends in
  // two line feeds.
  return "data: {\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"hit\"}]}}\n\n";
}

// What the service says when it limits the key: it quotes the key back, as services do.
std::string limited_body() {
  return "rate limit exceeded for exaApiKey=" + std::string(kExaKey) + " (key " +
         std::string(kExaKey) + ")";
}

// The key and the `configured` flag are independent, so a test can pass a key and still ask for
// the shared-quota wording. The clock is handed over by address and must outlive the tool; the
// tests declare it first.
WebSearchHintTool tool_for(const std::string& base, const ManualClock& clock, bool configured,
                           std::optional<std::string> key = std::string(kExaKey)) {
  return WebSearchHintTool(
      std::move(key), configured,
      vintrel::tools::WebSearchOptions{.endpoints = {.hosted_base = base}, .clock = &clock});
}

void expect_no_key(const ToolResult& result) {
  EXPECT_EQ(result.output.find(kExaKey), std::string::npos) << result.output;
}

TEST(WebSearchHintToolTest, AnswersTheHostsIdentity) {
  ManualClock clock;
  // Nothing in this test sends a search, so no server needs to listen at this address.
  WebSearchHintTool tool = tool_for("http://127.0.0.1:1", clock, false);
  // The plain engine tool is the reference: the schema and the grant scope must equal its own,
  // while the description is checked as literal text.
  vintrel::tools::WebSearchTool inner(std::nullopt);
  EXPECT_EQ(tool.name(), "web_search");
  EXPECT_EQ(tool.description(),
            "Search the web for information — returns titles, URLs, and snippets. Use to find "
            "documentation, look up APIs, research libraries, or find information not available "
            "locally; then call `web_fetch` on a result URL to read it. `max_results` caps the "
            "list (default 8).");
  EXPECT_EQ(tool.parameters_schema(), inner.parameters_schema());
  EXPECT_FALSE(tool.risk(kQuery));
  EXPECT_FALSE(tool.read_only_hint());
  EXPECT_FALSE(tool.parallel_safe(kQuery));
  EXPECT_EQ(tool.always_grant_scope(kQuery), inner.always_grant_scope(kQuery));
  EXPECT_EQ(tool.allow_all_group(kQuery), std::nullopt);
}

TEST(WebSearchHintToolTest, ARateLimitStopsRequestsForAMinute) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(429, limited_body()));
  // Queued for the call after the cool-down; if a cooling call were sent, it would use up this
  // reply and raise the request count.
  server.push(ConnectionScript::respond(200, hit_reply(), {{"content-type", "text/event-stream"}}));
  ManualClock clock;
  WebSearchHintTool tool = tool_for(server.url(""), clock, true);

  const ToolResult limited = tool.execute(kQuery, ToolContext{});
  EXPECT_TRUE(limited.is_error);
  EXPECT_NE(limited.output.find(kExaRateLimitMarker), std::string::npos) << limited.output;
  // The hint has to be the very end of the output, after the failure text.
  EXPECT_TRUE(limited.output.ends_with(rate_limit_hint(true))) << limited.output;
  expect_no_key(limited);

  struct Step {
    vintrel::Duration advance;
    long long shown;  // 0: the request is sent
  };
  // Times since the limited call: 10 s, 10.7 s (49.3 s left), 11 s (exactly 49 s left), 59.999 s.
  const Step steps[] = {{10s, 51}, {700ms, 50}, {300ms, 50}, {48999ms, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shown);
    // Advances add up over the loop: 10 s, 10.7 s, 11 s, then 59.999 s.
    clock.advance(step.advance);
    const ToolResult cooling = tool.execute(kQuery, ToolContext{});
    EXPECT_TRUE(cooling.is_error);
    EXPECT_EQ(cooling.output, cooldown_text(step.shown) + rate_limit_hint(true));
    // Still only the first, limited call has reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
  }

  clock.advance(1ms);  // 60 s exactly: the request goes out again
  // Four held-back calls came in between, yet the minute still ends 60 s after the limited reply:
  // a held-back call does not restart it.
  const ToolResult found = tool.execute(kQuery, ToolContext{});
  EXPECT_FALSE(found.is_error) << found.output;
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(WebSearchHintToolTest, CoolDownTextShowsTheWholeSecondsLeftPlusOne) {
  // The texts are compared in full because the user reads them; the number passed in appears
  // unchanged, so the rounding up happens before this call.
  EXPECT_EQ(cooldown_text(51),
            "Exa web search: HTTP 429 冷却中 —— 上一次搜索已撞到 Exa 限流,约 51 秒内不再向 Exa "
            "发起请求（本次未发起请求）。");
  EXPECT_EQ(rate_limit_hint(false),
            "\n\n当前使用 Exa 的免费共享额度,已被限流。额度类失败重复调用 web_search 不会成功;"
            "可在 设置 › 搜索 填入你自己的 Exa API Key(https://dashboard.exa.ai/api-keys),"
            "新开会话后生效。");
  EXPECT_EQ(rate_limit_hint(true),
            "\n\n你配置的 Exa API Key 触发了限流。额度类失败重复调用 web_search 不会成功;"
            "请稍后再试,或在 设置 › 搜索 检查该 Key 的额度。");
}

// The wording follows the `configured` flag: a shared-quota user is told to add a key, the owner
// of a key to check its quota.
TEST(WebSearchHintToolTest, TheHintFollowsWhereTheKeyCameFrom) {
  struct Case {
    std::string_view name;
    bool configured;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"shared quota", false, std::nullopt},
      {"configured key", true, std::string(kExaKey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.push(ConnectionScript::respond(429, limited_body()));
    ManualClock clock;
    WebSearchHintTool tool = tool_for(server.url(""), clock, c.configured, c.key);
    const ToolResult result = tool.execute(kQuery, ToolContext{});
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.ends_with(rate_limit_hint(c.configured))) << result.output;
    // Guards against both hints being joined into one output.
    EXPECT_EQ(result.output.find(rate_limit_hint(!c.configured)), std::string::npos);
  }
}

// The 500 and 401 replies carry the same body as a 429, words about a rate limit included, so the
// status and not the text must decide whether the hint and the cool-down apply.
TEST(WebSearchHintToolTest, OtherFailuresGetNoHintNoCoolDownAndNeverTheKey) {
  struct Case {
    std::string_view name;
    bool refused;
    int status;
  };
  const Case cases[] = {
      {"server error quoting the key", false, 500},
      {"unauthorised quoting the key", false, 401},
      {"connection refused", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    if (!c.refused) server.push(ConnectionScript::respond(c.status, limited_body()));
    // The reply for the second call. In the refused case it stays unused, as the tool is pointed
    // at another port.
    server.push(
        ConnectionScript::respond(200, hit_reply(), {{"content-type", "text/event-stream"}}));
    const std::string base =
        c.refused ? "http://127.0.0.1:" + std::to_string(closed_port()) : server.url("");
    ManualClock clock;
    WebSearchHintTool tool = tool_for(base, clock, false);

    const ToolResult failed = tool.execute(kQuery, ToolContext{});
    EXPECT_TRUE(failed.is_error);
    // Neither the marker nor the settings path used by both hints may appear.
    EXPECT_EQ(failed.output.find(kExaRateLimitMarker), std::string::npos) << failed.output;
    EXPECT_EQ(failed.output.find("设置 › 搜索"), std::string::npos) << failed.output;
    expect_no_key(failed);
    // A refused connection has no second reply to fetch, so the follow-up call is checked only for
    // the two status cases.
    if (c.refused) continue;

    // No cool-down: the next call is sent at once.
    EXPECT_FALSE(tool.execute(kQuery, ToolContext{}).is_error);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// Cool-down state belongs to the tool object. Both tools share the server, the clock and the key,
// and the clock stands still, so the second call would be held back if the state were shared
// between objects.
TEST(WebSearchHintToolTest, ASessionsToolDoesNotCoolAnotherSessionDown) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(429, limited_body()));
  server.push(ConnectionScript::respond(200, hit_reply(), {{"content-type", "text/event-stream"}}));
  ManualClock clock;
  WebSearchHintTool first = tool_for(server.url(""), clock, true);
  WebSearchHintTool second = tool_for(server.url(""), clock, true);
  EXPECT_TRUE(first.execute(kQuery, ToolContext{}).is_error);
  EXPECT_FALSE(second.execute(kQuery, ToolContext{}).is_error);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace kelvane::host_tools
