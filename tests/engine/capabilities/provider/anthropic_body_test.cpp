#include "engine/capabilities/provider/anthropic_body.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "engine/kernel/tool_def.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::provider::anthropic {
namespace {

using json::Json;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kernel::ChatOptions;
using kernel::ImageContent;
using kernel::Message;
using kernel::ReasoningBlock;
using kernel::ReasoningEffort;
using kernel::ToolCall;
using kernel::ToolChoice;
using kernel::ToolDef;

AnthropicConfig config() {
  return AnthropicConfig("sk-ant", "https://api.example.com", "claude-x");
}

// The number of breakpoints anywhere in a body.
int breakpoints(const Json& value) {
  int count = 0;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      count += key == "cache_control" ? 1 : breakpoints(member);
    }
  } else if (value.is_array()) {
    for (const Json& element : value) count += breakpoints(element);
  }
  return count;
}

TEST(AnthropicFormatTest, FormatsTheConversation) {
  Message assistant =
      Message::assistant("calling", {ToolCall{"c1", "read", "  {\"path\":\"a\"}\n"},
                                     ToolCall{"c2", "read", "[1,2]"}, ToolCall{"c3", "t", "oops"}});
  assistant.reasoning = "not sent";
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool thinking;
    bool vision;
    std::optional<std::string> system;
    Json expected;
  };
  const Case cases[] = {
      {"system texts gathered, tool results merged with the next prompt",
       {Message::system("be brief"), Message::user("hi"), Message::system("use tools"), assistant,
        Message::tool_result("c1", "file a", false), Message::tool_result("", "orphan", false),
        Message::tool_result("c2", "failed", true), Message::user("thanks")},
       false,
       false,
       "be brief\n\nuse tools",
       Json::parse(R"([
         {"role":"user","content":"hi"},
         {"role":"assistant","content":[
           {"type":"text","text":"calling"},
           {"type":"tool_use","id":"c1","name":"read","input":{"path":"a"}},
           {"type":"tool_use","id":"c2","name":"read","input":{}},
           {"type":"tool_use","id":"c3","name":"t","input":{}}]},
         {"role":"user","content":[
           {"type":"tool_result","tool_use_id":"c1","content":"file a","is_error":false},
           {"type":"tool_result","tool_use_id":"c2","content":"failed","is_error":true},
           {"type":"text","text":"thanks"}]}])")},
      {"no system text, a run of results without ids",
       {Message::user("a"), Message::tool_result("", "x", false), Message::assistant("", {})},
       false,
       false,
       std::nullopt,
       Json::parse(R"([{"role":"user","content":"a"},{"role":"assistant","content":""}])")},
      {"images without vision support are not sent",
       {Message::user_with_images(
           "look", {ImageContent{"image/png", "aW1n"}, ImageContent{"image/png", "aW1n"}})},
       false,
       false,
       std::nullopt,
       Json::parse(R"([{"role":"user","content":"look"}])")},
      {"an image alone with vision; empty data skipped; unknown media type",
       {Message::user_with_images("", {ImageContent{"image/png", ""}, ImageContent{"", "Ynl0"}})},
       false,
       true,
       std::nullopt,
       Json::parse(R"([{"role":"user","content":[{"type":"image","source":
         {"type":"base64","media_type":"application/octet-stream","data":"Ynl0"}}]}])")},
      {"only empty images with vision: the text alone",
       {Message::user_with_images("see", {ImageContent{"image/png", ""}})},
       false,
       true,
       std::nullopt,
       Json::parse(R"([{"role":"user","content":[{"type":"text","text":"see"}]}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormattedMessages formatted =
        format_messages_with_vision(c.messages, c.thinking, c.vision);
    EXPECT_EQ(formatted.system, c.system);
    EXPECT_EQ(Json(formatted.messages), c.expected);
  }
}

TEST(AnthropicFormatTest, EchoesOnlyAnthropicReasoningWhileThinking) {
  Message with_blocks = Message::assistant("answer", {ToolCall{"c1", "read", "{}"}});
  with_blocks.reasoning_blocks = {ReasoningBlock{"I think", "sig-1", "anthropic"},
                                  ReasoningBlock{"", "redacted==", "anthropic"},
                                  ReasoningBlock{"other", "x", "openai"},
                                  ReasoningBlock{"no signature", std::nullopt, "anthropic"}};
  Message other_only = Message::assistant("plain", {});
  other_only.reasoning_blocks = {ReasoningBlock{"other", "x", "deepseek"}};
  struct Case {
    const char* name;
    Message message;
    bool thinking;
    Json expected;
  };
  const Case cases[] = {
      {"thinking on", with_blocks, true, Json::parse(R"({"role":"assistant","content":[
         {"type":"thinking","thinking":"I think","signature":"sig-1"},
         {"type":"redacted_thinking","data":"redacted=="},
         {"type":"thinking","thinking":"no signature","signature":""},
         {"type":"text","text":"answer"},
         {"type":"tool_use","id":"c1","name":"read","input":{}}]})")},
      {"thinking off", with_blocks, false, Json::parse(R"({"role":"assistant","content":[
         {"type":"text","text":"answer"},
         {"type":"tool_use","id":"c1","name":"read","input":{}}]})")},
      {"another provider's block, thinking on", other_only, true,
       Json::parse(R"({"role":"assistant","content":"plain"})")},
      {"another provider's block, thinking off", other_only, false,
       Json::parse(R"({"role":"assistant","content":"plain"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_assistant_message(c.message, c.thinking), c.expected);
  }
}

TEST(AnthropicBodyTest, SetsTheOptionsMembers) {
  struct Case {
    const char* name;
    ChatOptions options;
    bool thinking;
    bool send_temperature;
    Json expected_extra;  // the members beside model, max_tokens, stream and messages
    std::uint32_t max_tokens;
  };
  const Case cases[] = {
      {"defaults", {}, false, false, Json::object(), 4096},
      {"request limit", {.max_output_tokens = 100}, false, false, Json::object(), 100},
      {"temperature not sent unless asked",
       {.temperature = 0.5f},
       false,
       false,
       Json::object(),
       4096},
      {"temperature sent", {.temperature = 0.5f}, false, true, Json{{"temperature", 0.5}}, 4096},
      {"non-finite temperature",
       {.temperature = std::numeric_limits<float>::infinity()},
       false,
       true,
       Json{{"temperature", nullptr}},
       4096},
      {"thinking with auto",
       {},
       true,
       false,
       Json::parse(R"({"thinking":{"type":"adaptive"}})"),
       4096},
      {"thinking with none",
       {.tool_choice = ToolChoice::None{}},
       true,
       false,
       Json::parse(R"({"thinking":{"type":"adaptive"},"tool_choice":{"type":"none"}})"),
       4096},
      {"forced tool choice carries no thinking",
       {.tool_choice = ToolChoice::Any{}},
       true,
       false,
       Json::parse(R"({"tool_choice":{"type":"any"}})"),
       4096},
      {"named tool",
       {.tool_choice = ToolChoice::Tool{"read"}},
       true,
       false,
       Json::parse(R"({"tool_choice":{"name":"read","type":"tool"}})"),
       4096},
      {"effort without thinking",
       {.reasoning_effort = ReasoningEffort::XHigh},
       false,
       false,
       Json::parse(R"({"output_config":{"effort":"xhigh"}})"),
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicConfig cfg = config();
    cfg.thinking = c.thinking;
    cfg.send_temperature = c.send_temperature;
    const Json body =
        build_request_body(cfg, std::vector<Message>{Message::user("hi")}, {}, c.options);
    Json expected = Json{{"max_tokens", c.max_tokens},
                         {"messages", Json::parse(R"([{"role":"user","content":[
                            {"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}])")},
                         {"model", "claude-x"},
                         {"stream", true}};
    for (const auto& [key, value] : c.expected_extra.items()) expected[key] = value;
    EXPECT_EQ(body, sort_members(expected));
    EXPECT_EQ(breakpoints(body), 1);
  }
}

TEST(AnthropicBodyTest, WritesMembersInNameOrder) {
  const std::vector<ToolDef> tools = {
      {"read", "Reads.", Json::parse(R"({"type":"object","properties":{"z":{},"a":{}}})")}};
  const Json body = build_request_body(config(), std::vector<Message>{Message::user("hi")}, tools,
                                       {.tool_choice = ToolChoice::Tool{"read"}});
  EXPECT_EQ(json::dump(body),
            R"({"max_tokens":4096,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},)"
            R"("text":"hi","type":"text"}],"role":"user"}],"model":"claude-x","stream":true,)"
            R"("tool_choice":{"name":"read","type":"tool"},"tools":[{"cache_control":)"
            R"({"type":"ephemeral"},"description":"Reads.","input_schema":{"properties":)"
            R"({"a":{},"z":{}},"type":"object"},"name":"read"}]})");
}

TEST(AnthropicBodyTest, PlacesAtMostFourCacheBreakpoints) {
  const std::vector<ToolDef> tools = {{"a", "A.", Json::object()}, {"b", "B.", Json::object()}};
  Message thinking_only = Message::assistant("", {});
  thinking_only.reasoning_blocks = {ReasoningBlock{"hm", "sig", "anthropic"}};
  AnthropicConfig cfg = config();
  cfg.thinking = true;
  const std::vector<Message> messages = {
      Message::system("sys"),
      Message::user("first"),
      Message::assistant("", {ToolCall{"c1", "a", "{}"}}),
      Message::tool_result("c1", "out", false),
      thinking_only,
  };
  const Json body = build_request_body(cfg, messages, tools, {});
  const Json ephemeral = Json{{"type", "ephemeral"}};
  EXPECT_EQ(breakpoints(body), 4);
  EXPECT_FALSE(body["tools"][0].contains("cache_control"));
  EXPECT_EQ(body["tools"][1]["cache_control"], ephemeral);
  EXPECT_EQ(body["system"], Json::parse(R"([{"cache_control":{"type":"ephemeral"},
                                             "text":"sys","type":"text"}])"));
  const Json& list = body["messages"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(breakpoints(list[0]), 0);  // only the two nearest suitable messages
  EXPECT_EQ(list[1]["content"][0]["cache_control"], ephemeral);  // tool use
  EXPECT_EQ(list[2]["content"][0]["cache_control"], ephemeral);  // result
  EXPECT_EQ(breakpoints(list[3]), 0);                            // thinking blocks never take one
}

TEST(AnthropicBodyTest, IsWrittenToTheWireDump) {
  const TempDir dir;
  const ScopedEnv dump("VINTREL_WIRE_DUMP", "1");
  AnthropicConfig cfg = config();
  cfg.wire_dump_dir = (dir.path() / "dumps").string();
  const Json body = build_request_body(cfg, std::vector<Message>{Message::user("hi")}, {}, {});
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "dumps")) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with("-claude-x.req.json"));
}

}  // namespace
}  // namespace vintrel::provider::anthropic
