// The request Ollama is sent: the conversation in its message form, the options and the tools.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/provider/ollama.h"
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
using kernel::ToolDef;

std::vector<Message> conversation() {
  // The middle image has empty data and must be left out, so the expected list holds two images
  // from three.
  Message user = Message::user_with_images("look", {ImageContent{"image/png", "aW1n"},
                                                    ImageContent{"image/png", ""},
                                                    ImageContent{"image/jpeg", "anBn"}});
  // Arguments arrive as text but are sent as a JSON object. The first parses in spite of the
  // spaces around it; "not json" fails to parse and "[1]" is no object, so both are sent as {}.
  Message assistant = Message::assistant("calling", {ToolCall{"c1", "read", R"(  {"path":"a"} )"},
                                                     ToolCall{"c2", "read", "not json"},
                                                     ToolCall{"c3", "t", "[1]"}});
  // Set so that the comparison fails if reasoning ever gets into the formatted message.
  assistant.reasoning = "secret thoughts";
  return {Message::system("be brief"),
          Message::system("use tools"),
          std::move(user),
          Message::user("and this"),
          std::move(assistant),
          Message::tool_result("c1", "file a", false),
          Message::tool_result("c2", "error", true),
          Message::user("thanks")};
}

TEST(FormatMessagesTest, WritesOllamasMessageForm) {
  // The part that does not depend on vision. Call ids and the error flag are absent, so a tool
  // result is tied to its call only by its position in the list.
  const Json common_tail = Json::parse(R"([
    {"role":"assistant","content":"calling","tool_calls":[
      {"function":{"name":"read","arguments":{"path":"a"}}},
      {"function":{"name":"read","arguments":{}}},
      {"function":{"name":"t","arguments":{}}}]},
    {"role":"tool","content":"file a"},
    {"role":"tool","content":"error"},
    {"role":"user","content":"thanks"}])");

  Json with_vision = Json::parse(R"([
    {"role":"system","content":"be brief\n\nuse tools"},
    {"role":"user","content":"look\n\nand this","images":["aW1n","anBn"]}])");
  // Without vision the images member is missing altogether, not sent as an empty list, and the
  // texts still merge.
  Json without_vision = Json::parse(R"([
    {"role":"system","content":"be brief\n\nuse tools"},
    {"role":"user","content":"look\n\nand this"}])");
  for (const Json& message : common_tail) {
    with_vision.push_back(message);
    without_vision.push_back(message);
  }

  // Wraps the vector in a JSON array so that it can be compared with the parsed literals.
  const auto as_json = [](const std::vector<Json>& messages) {
    return Json(messages);
  };
  EXPECT_EQ(as_json(format_messages_with_vision(conversation(), true)), with_vision);
  EXPECT_EQ(as_json(format_messages_with_vision(conversation(), false)), without_vision);
}

// Each case sets a few inputs and states which optional members the body must have; an unset
// expectation means the member must be absent.
TEST(BuildRequestBodyTest, SendsOptionsOnlyWhenThereAreAny) {
  struct Case {
    const char* name;
    ChatOptions options;
    std::optional<std::uint32_t> num_predict;
    std::optional<std::uint32_t> num_ctx;
    bool think;
    std::optional<Json> expected_options;
    std::optional<Json> expected_think;
  };
  // The request's own limit of 100 beats the configured 500, which applies only when the request
  // has none. Widened to double, 0.2f is about 0.200000003, so expecting 0.2 asks for the short
  // decimal form of the float. JSON has no NaN, so that temperature is sent as null, with its key
  // kept. A reasoning effort replaces the plain true of think with the name of its level.
  const Case cases[] = {
      {"request limit wins",
       {.max_output_tokens = 100},
       500,
       std::nullopt,
       false,
       Json::parse(R"({"num_predict":100})"),
       std::nullopt},
      {"configured limit",
       {},
       500,
       std::nullopt,
       false,
       Json::parse(R"({"num_predict":500})"),
       std::nullopt},
      {"nothing to send", {}, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
      {"temperature and context",
       {.temperature = 0.2f},
       std::nullopt,
       32768,
       false,
       Json::parse(R"({"temperature":0.2,"num_ctx":32768})"),
       std::nullopt},
      {"non-finite temperature",
       {.temperature = std::numeric_limits<float>::quiet_NaN()},
       std::nullopt,
       std::nullopt,
       false,
       Json::parse(R"({"temperature":null})"),
       std::nullopt},
      {"effort names the level",
       {.reasoning_effort = ReasoningEffort::XHigh},
       std::nullopt,
       std::nullopt,
       true,
       std::nullopt,
       Json("xhigh")},
      {"think flag",
       {.tool_choice = kernel::ToolChoice::None{}},
       std::nullopt,
       std::nullopt,
       true,
       std::nullopt,
       Json(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OllamaConfig config("http://h", "qwen3:8b");
    config.num_predict = c.num_predict;
    config.num_ctx = c.num_ctx;
    config.think = c.think;
    const Json body =
        build_request_body(config, std::vector<Message>{Message::user("hi")}, {}, c.options);
    EXPECT_EQ(body["model"], "qwen3:8b");
    EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"hi"}])"));
    EXPECT_EQ(body["stream"], true);
    // Presence is compared separately from the value, so a member sent as null does not pass for
    // an absent one. The value is looked up only when expected, because body is const and cannot
    // gain a missing member.
    EXPECT_EQ(body.contains("options"), c.expected_options.has_value());
    if (c.expected_options) {
      EXPECT_EQ(body["options"], *c.expected_options);
    }
    EXPECT_EQ(body.contains("think"), c.expected_think.has_value());
    if (c.expected_think) {
      EXPECT_EQ(body["think"], *c.expected_think);
    }
    // No tools are passed in, so no empty list may be sent, and the tool choice set in the last
    // case must not show up either.
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
  }
}

TEST(BuildRequestBodyTest, DescribesTheTools) {
  const OllamaConfig config("http://h", "m");
  // Name, description and schema; the schema must appear unchanged as "parameters" in the body.
  const std::vector<ToolDef> tools = {
      {"read", "Reads a file.", Json::parse(R"({"type":"object","required":["path"]})")}};
  const Json body = build_request_body(config, std::vector<Message>{}, tools, {});
  // Both sides are dumped, so the line breaks of the literal do not matter but any other
  // difference does. An empty conversation is still sent as an empty messages array, while options
  // and think must be absent because nothing sets them.
  EXPECT_EQ(body.dump(), Json::parse(R"({"model":"m","messages":[],"stream":true,"tools":[
      {"type":"function","function":{"name":"read","description":"Reads a file.",
       "parameters":{"type":"object","required":["path"]}}}]})")
                             .dump());
}

}  // namespace
}  // namespace vintrel::provider
