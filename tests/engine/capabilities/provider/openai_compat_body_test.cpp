#include "engine/capabilities/provider/openai_compat_body.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>
#include "engine/kernel/tool_def.h"
#include "engine/toolkit/json.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kernel::ChatOptions;
using kernel::ImageContent;
using kernel::Message;
using kernel::ReasoningEffort;
using kernel::ToolCall;
using kernel::ToolChoice;
using kernel::ToolDef;

Json as_json(const std::vector<Json>& messages) {
  return Json(messages);
}

Json format(const std::vector<Message>& messages, bool vision = false,
            ReasoningPolicy policy = ReasoningPolicy::NeverEcho,
            ReasoningField heard = ReasoningField::ReasoningContent) {
  return as_json(format_messages(messages, vision, policy, heard));
}

TEST(CompatFormatMessagesTest, WritesTheChatMessageForm) {
  Message tool_without_id = Message::tool_result("", "lost", false);
  tool_without_id.tool_call_id.reset();
  const std::vector<Message> conversation = {
      Message::user("hi"),
      Message::system("be brief"),
      Message::user("and this"),
      Message::assistant(
          "", {ToolCall{"c1", "read", R"({"path":"a"})"}, ToolCall{"c2", "list", "[1, 2]"}}),
      Message::tool_result("c1", "file a", true),
      tool_without_id,
      Message::tool_result("", "empty id", false),
      Message::tool_result("c2", "", false),
      Message::system("use tools"),
      Message::user("thanks"),
  };
  const Json expected = Json::parse(R"([
    {"role":"system","content":"be brief\n\nuse tools"},
    {"role":"user","content":"hi\n\nand this"},
    {"role":"assistant","content":"","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},
      {"id":"c2","type":"function","function":{"name":"list","arguments":"[1, 2]"}}]},
    {"role":"tool","tool_call_id":"c1","content":"file a"},
    {"role":"tool","tool_call_id":"c2","content":""},
    {"role":"user","content":"thanks"}])");
  const Json formatted = format(conversation);
  EXPECT_EQ(formatted, expected);
  // The order of the members matters to no service, but it is fixed: compare the text too.
  EXPECT_EQ(json::dump(formatted), json::dump(expected));
}

TEST(CompatFormatMessagesTest, EarlierCallArgumentsAlwaysGoBackAsJson) {
  struct Case {
    const char* name;
    std::string arguments;
    Json expected;  // the arguments text, parsed
  };
  const Case cases[] = {
      {"valid text is sent unchanged", R"({"a": [1, {"b": null}]})",
       Json::parse(R"({"a": [1, {"b": null}]})")},
      {"any JSON value is valid", "42", Json(42)},
      {"an unterminated object is repaired", R"({"path": "a.txt")",
       Json::parse(R"({"path": "a.txt"})")},
      {"apostrophes and a bare key are repaired", "{path: 'a'", Json::parse(R"({"path": "a"})")},
      {"text beyond repair is wrapped", "ls -la", Json{{"input", "ls -la"}}},
      {"an empty text becomes an empty object", "", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json messages = format({Message::assistant("", {ToolCall{"c1", "bash", c.arguments}})});
    const Json& sent = messages[0]["tool_calls"][0]["function"]["arguments"];
    ASSERT_TRUE(sent.is_string());
    EXPECT_EQ(Json::parse(sent.get<std::string>()), c.expected);
  }
  // The wrapper is compact JSON holding the text exactly as received.
  EXPECT_EQ(call_arguments_for_echo("bash", "say \"hi\"\n"), R"({"input":"say \"hi\"\n"})");
}

TEST(CompatFormatMessagesTest, SendsImagesOnlyToVisionModels) {
  struct Case {
    const char* name;
    Message message;
    bool vision;
    Json content;
  };
  const Case cases[] = {
      {"text part and the images with data",
       Message::user_with_images(
           "look", {ImageContent{"image/jpeg", ""}, ImageContent{"image/png", "aW1n"}}),
       true, Json::parse(R"([{"type":"text","text":"look"},
                       {"type":"image_url","image_url":{"url":"data:image/png;base64,aW1n"}}])")},
      {"no vision: plain text",
       Message::user_with_images("look", {ImageContent{"image/png", "aW1n"}}), false, Json("look")},
      {"empty text: only the image part",
       Message::user_with_images("", {ImageContent{"image/webp", "d2Vi"}}), true,
       Json::parse(R"([{"type":"image_url","image_url":{"url":"data:image/webp;base64,d2Vi"}}])")},
      {"no media type", Message::user_with_images("", {ImageContent{"", "Ynl0ZXM="}}), true,
       Json::parse(R"([{"type":"image_url",
                        "image_url":{"url":"data:application/octet-stream;base64,Ynl0ZXM="}}])")},
      {"no image with data: only the text part",
       Message::user_with_images("look", {ImageContent{"image/png", ""}}), true,
       Json::parse(R"([{"type":"text","text":"look"}])")},
      {"no part at all: plain text", Message::user_with_images("", {ImageContent{"image/png", ""}}),
       true, Json("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json messages = format({c.message}, c.vision);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (Json{{"role", "user"}, {"content", c.content}}));
  }
}

TEST(CompatFormatMessagesTest, EchoesReasoningAsThePolicySays) {
  Message thought = Message::assistant("answer", {});
  thought.reasoning = "because";
  const Message plain = Message::assistant("answer", {});
  Message empty_thought = plain;
  empty_thought.reasoning = "";

  struct Case {
    const char* name;
    ReasoningPolicy policy;
    ReasoningField heard;
    Message message;
    std::optional<std::pair<std::string, std::string>> member;
  };
  const Case cases[] = {
      {"always: the reasoning", ReasoningPolicy::AlwaysEcho, ReasoningField::Reasoning, thought,
       std::pair{"reasoning_content", "because"}},
      {"always: the placeholder", ReasoningPolicy::AlwaysEcho, ReasoningField::ReasoningContent,
       plain, std::pair{"reasoning_content", "\xC2\xB7"}},
      {"always: empty reasoning is none", ReasoningPolicy::AlwaysEcho,
       ReasoningField::ReasoningContent, empty_thought, std::pair{"reasoning_content", "\xC2\xB7"}},
      {"when present: the default name", ReasoningPolicy::EchoWhenPresent,
       ReasoningField::ReasoningContent, thought, std::pair{"reasoning_content", "because"}},
      {"when present: the name the service used", ReasoningPolicy::EchoWhenPresent,
       ReasoningField::Reasoning, thought, std::pair{"reasoning", "because"}},
      {"when present: nothing without reasoning", ReasoningPolicy::EchoWhenPresent,
       ReasoningField::Reasoning, plain, std::nullopt},
      {"never", ReasoningPolicy::NeverEcho, ReasoningField::ReasoningContent, thought,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json expected{{"role", "assistant"}, {"content", "answer"}};
    if (c.member) expected[c.member->first] = c.member->second;
    EXPECT_EQ(format({c.message}, false, c.policy, c.heard), Json::array({expected}));
  }
}

TEST(ShapeToolSchemaTest, CompletesEveryObjectSchema) {
  struct Case {
    const char* name;
    const char* schema;
    const char* expected;
  };
  const Case cases[] = {
      {"bare object", R"({"type":"object"})", R"({"type":"object","properties":{},"required":[]})"},
      {"nullable object", R"({"type":["object","null"]})",
       R"({"type":["object","null"],"properties":{},"required":[]})"},
      {"existing members stay",
       R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})",
       R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})"},
      {"nested under properties and items",
       R"({"type":"object","properties":{"list":{"type":"array","items":{"type":"object"}}}})",
       R"({"type":"object","properties":{"list":{"type":"array","items":
           {"type":"object","properties":{},"required":[]}}},"required":[]})"},
      {"inside anyOf and prefixItems",
       R"({"anyOf":[{"type":"object"},{"type":"string"}],"prefixItems":[{"type":"object"}]})",
       R"({"anyOf":[{"type":"object","properties":{},"required":[]},{"type":"string"}],
           "prefixItems":[{"type":"object","properties":{},"required":[]}]})"},
      {"additionalProperties false stays", R"({"type":"object","additionalProperties":false})",
       R"({"type":"object","additionalProperties":false,"properties":{},"required":[]})"},
      {"additionalProperties schema is shaped", R"({"additionalProperties":{"type":"object"}})",
       R"({"additionalProperties":{"type":"object","properties":{},"required":[]}})"},
      {"definitions are shaped",
       R"({"$defs":{"a":{"type":"object"}},"definitions":{"b":{"type":"object"}}})",
       R"({"$defs":{"a":{"type":"object","properties":{},"required":[]}},
           "definitions":{"b":{"type":"object","properties":{},"required":[]}}})"},
      {"not and if are left alone", R"({"not":{"type":"object"},"if":{"type":"object"}})",
       R"({"not":{"type":"object"},"if":{"type":"object"}})"},
      {"a non-object value", R"(true)", R"(true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shape_tool_schema(Json::parse(c.schema)), Json::parse(c.expected));
  }
}

class RequestBodyTest : public ::testing::Test {
 protected:
  Json body(const ChatOptions& options, std::string_view model = "gpt-4.1",
            std::vector<ToolDef> tools = {}) const {
    return build_request_body(model, messages_, tools, options, config_, ReasoningPolicy::NeverEcho,
                              ReasoningField::ReasoningContent);
  }

  OpenAiCompatConfig config_{"sk-test", "https://api.example.com/v1", "gpt-4.1"};
  std::vector<Message> messages_ = {Message::user("hi")};
};

TEST_F(RequestBodyTest, HoldsTheMembersInTheirOrder) {
  config_.max_tokens = 4000;
  config_.supports_reasoning_effort = true;
  config_.thinking_type = "enabled";
  config_.thinking_keep = "all";
  const std::vector<ToolDef> tools = {
      ToolDef{"read", "Reads a file", Json{{"type", "object"}}},
      ToolDef{"bash", "Runs a command", Json::parse(R"({"type":"object","properties":{}})")}};
  const ChatOptions options{.tool_choice = ToolChoice::Any{},
                            .max_output_tokens = 1000,
                            .temperature = 0.5F,
                            .reasoning_effort = ReasoningEffort::XHigh};
  const Json expected = Json::parse(R"({
    "model":"gpt-4.1",
    "messages":[{"role":"user","content":"hi"}],
    "stream":true,
    "stream_options":{"include_usage":true},
    "max_tokens":1000,
    "temperature":0.5,
    "tool_choice":"required",
    "reasoning_effort":"xhigh",
    "thinking":{"type":"enabled","keep":"all"},
    "tools":[
      {"type":"function","function":{"name":"read","description":"Reads a file",
        "parameters":{"type":"object","properties":{},"required":[]}}},
      {"type":"function","function":{"name":"bash","description":"Runs a command",
        "parameters":{"type":"object","properties":{},"required":[]}}}]})");
  const Json built = body(options, "gpt-4.1", tools);
  EXPECT_EQ(built, expected);
  EXPECT_EQ(json::dump(built), json::dump(expected));
  // The definitions themselves are not changed.
  EXPECT_EQ(tools[0].parameters, (Json{{"type", "object"}}));
}

TEST_F(RequestBodyTest, SendsOptionalMembersOnlyWhenAsked) {
  const Json minimal =
      Json::parse(R"({"model":"gpt-4.1","messages":[{"role":"user","content":"hi"}],
                                       "stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(body(ChatOptions{}), minimal);

  struct Case {
    const char* name;
    ChatOptions options;
    std::optional<std::uint32_t> configured_max_tokens;
    bool supports_effort;
    std::string_view model;
    const char* member;
    std::optional<Json> value;  // none: the member is absent
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"the request's limit wins",
       {.max_output_tokens = 1000},
       4000,
       false,
       "gpt-4.1",
       "max_tokens",
       Json(1000)},
      {"the configured limit", {}, 4000, false, "gpt-4.1", "max_tokens", Json(4000)},
      {"no limit", {}, std::nullopt, false, "gpt-4.1", "max_tokens", std::nullopt},
      {"temperature widened",
       {.temperature = 0.7F},
       std::nullopt,
       false,
       "gpt-4.1",
       "temperature",
       Json(static_cast<double>(0.7F))},
      {"temperature not a number",
       {.temperature = nan},
       std::nullopt,
       false,
       "gpt-4.1",
       "temperature",
       Json()},
      {"auto choice is not sent",
       {.tool_choice = ToolChoice::Auto{}},
       std::nullopt,
       false,
       "gpt-4.1",
       "tool_choice",
       std::nullopt},
      {"none choice without tools",
       {.tool_choice = ToolChoice::None{}},
       std::nullopt,
       false,
       "gpt-4.1",
       "tool_choice",
       Json("none")},
      {"named tool",
       {.tool_choice = ToolChoice::Tool{"read"}},
       std::nullopt,
       false,
       "gpt-4.1",
       "tool_choice",
       Json::parse(R"({"type":"function","function":{"name":"read"}})")},
      {"DeepSeek v4 never gets a choice",
       {.tool_choice = ToolChoice::Any{}},
       std::nullopt,
       false,
       "deepseek-v4",
       "tool_choice",
       std::nullopt},
      {"DeepSeek v4 named loosely",
       {.tool_choice = ToolChoice::Any{}},
       std::nullopt,
       false,
       "  DeepSeek_V4-Pro ",
       "tool_choice",
       std::nullopt},
      {"DeepSeek v3 gets its choice",
       {.tool_choice = ToolChoice::Any{}},
       std::nullopt,
       false,
       "deepseek-v3.2",
       "tool_choice",
       Json("required")},
      {"effort without support",
       {.reasoning_effort = ReasoningEffort::High},
       std::nullopt,
       false,
       "gpt-4.1",
       "reasoning_effort",
       std::nullopt},
      {"effort with support",
       {.reasoning_effort = ReasoningEffort::Low},
       std::nullopt,
       true,
       "gpt-4.1",
       "reasoning_effort",
       Json("low")},
      {"support without effort",
       {},
       std::nullopt,
       true,
       "gpt-4.1",
       "reasoning_effort",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.max_tokens = c.configured_max_tokens;
    config_.supports_reasoning_effort = c.supports_effort;
    const Json built = body(c.options, c.model);
    EXPECT_EQ(built["model"], std::string(c.model));
    if (c.value) {
      ASSERT_TRUE(built.contains(c.member));
      EXPECT_EQ(built[c.member], *c.value);
    } else {
      EXPECT_FALSE(built.contains(c.member)) << built[c.member];
    }
  }
}

TEST_F(RequestBodyTest, SendsThinkingWithTheMembersConfigured) {
  config_.thinking_keep = "last";
  EXPECT_EQ(body(ChatOptions{})["thinking"], (Json{{"keep", "last"}}));
  config_.thinking_type = "disabled";
  config_.thinking_keep.reset();
  EXPECT_EQ(body(ChatOptions{})["thinking"], (Json{{"type", "disabled"}}));
}

}  // namespace
}  // namespace vintrel::provider
