/*
 * Checks how messages are built, stored as JSON, sized in tokens and recognised as interruption
 * markers. Two builder functions supply sample data; the round trip test writes a whole
 * conversation with conversation_to_json, reads it back with conversation_from_json and compares
 * both the values and the bytes. Other JSON tests pin the stored text, the keys that may be absent
 * on reading and the wording of read errors. The token and interruption tests work on messages in
 * memory, driven by tables of cases.
 */
#include "engine/kernel/message.h"

#include <gtest/gtest.h>

#include <string>
#include "engine/kernel/message_json.h"
#include "engine/toolkit/json.h"

namespace vintrel::kernel {
namespace {

// Gives a value to every key that the stored meta has, including the optional timings, so a field
// lost in writing or reading breaks the comparisons that use it.
MessageMeta full_meta() {
  MessageMeta meta;
  meta.tokens = {1200, 80, 1000};
  meta.elapsed_ms = 5321;
  meta.reasoning_elapsed_ms = 1200;
  meta.ctx_window = 128000;
  meta.used_tokens = 1200;
  // The division is done in float and gives 0.009375, a value with no exact binary form. The
  // stored text expects those few digits, so the writer must print the shortest single precision
  // form and not the longer digits of the widened double.
  meta.utilization = 1200.0f / 128000.0f;
  meta.round = 2;
  meta.turn_id = 7;
  meta.request_id = 19;
  meta.provider_response_id = "resp_1";
  meta.provider_model = "model-x";
  meta.session_id = "s-1";
  meta.finish_reason = "tool_calls";
  meta.first_token_ms = 410;
  meta.generation_ms = 4900;
  return meta;
}

// Covers the four roles plus the variants that take separate paths through the JSON code: images,
// a failed tool result, reasoning blocks with and without their optional parts, and a synthetic
// message. A new message field belongs here too, or the round trip will not exercise it.
std::vector<Message> every_kind_of_message() {
  // The arguments of the second call are deliberately not valid JSON. Arguments are kept as plain
  // text, so a malformed call from a model must survive storage unchanged.
  Message assistant =
      Message::assistant("I'll run it.", {ToolCall{"c1", "bash", R"({"cmd":"ls"})"},
                                          ToolCall{"c2", "read_file", "{bad json"}});
  assistant.meta = full_meta();
  assistant.reasoning = "think";
  assistant.reasoning_blocks = {ReasoningBlock{"step", "sig==", "anthropic"},
                                ReasoningBlock{"plain", std::nullopt, std::nullopt}};
  // A meta that is present but holds only defaults must stay distinct from no meta at all, which
  // is stored as null.
  Message sparse_meta = Message::assistant("done", {});
  sparse_meta.meta = MessageMeta{};
  return {
      Message::system("You are helpful."),
      Message::user("列出文件 \"quoted\" \\ back\nslash"),
      Message::user_with_images("look", {ImageContent{"image/png", "iVBORw0KGgo="}}),
      assistant,
      Message::tool_result("c1", "a.txt\nb.txt", false),
      Message::tool_result("c2", "read_file: no such file", true),
      sparse_meta,
      Message::user_interruption(),
  };
}

TEST(MessageConstructorsTest, SetOnlyWhatTheyName) {
  const Message tool = Message::tool_result(std::string_view("id-1"), "out", true);
  EXPECT_EQ(tool.role, Role::Tool);
  EXPECT_EQ(tool.tool_call_id, "id-1");
  EXPECT_TRUE(tool.is_error);
  EXPECT_FALSE(tool.synthetic);
  EXPECT_TRUE(tool.tool_calls.empty());

  // The synthetic flag alone does not bring an origin tag or a meta with it; both stay unset until
  // someone assigns them.
  const Message synthetic =
      Message::synthetic_user_with_images(std::string("see"), {ImageContent{"image/jpeg", "AAAA"}});
  EXPECT_EQ(synthetic.role, Role::User);
  EXPECT_TRUE(synthetic.synthetic);
  EXPECT_EQ(synthetic.images.size(), 1u);
  EXPECT_EQ(synthetic.internal_origin, std::nullopt);
  EXPECT_EQ(synthetic.meta, std::nullopt);
}

TEST(MessageJsonTest, WritesKeysInStoredOrder) {
  // Absent optionals such as meta and reasoning are written as null, but an absent internal_origin
  // leaves its key out entirely. Key order is part of the expected text, so reordering the
  // writer's fields fails here.
  EXPECT_EQ(json::dump(to_json(Message::user("hi"))),
            R"({"role":"User","text":"hi","tool_calls":[],"tool_call_id":null,"is_error":false,)"
            R"("meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]})");

  Message assistant = Message::assistant("", {ToolCall{"c", "bash", "{}"}});
  assistant.meta = full_meta();
  // Once set, the origin appears between synthetic and reasoning, the one key that the previous
  // expectation lacks.
  assistant.internal_origin = "vintrel.x";
  EXPECT_EQ(
      json::dump(to_json(assistant)),
      R"({"role":"Assistant","text":"","tool_calls":[{"id":"c","name":"bash","arguments":"{}"}],)"
      R"("tool_call_id":null,"is_error":false,"meta":{"tokens":{"prompt":1200,"completion":80,)"
      R"("cached":1000},"elapsed_ms":5321,"reasoning_elapsed_ms":1200,"ctx_window":128000,)"
      R"("used_tokens":1200,"utilization":0.009375,"round":2,"turn_id":7,"request_id":19,)"
      R"("provider_response_id":"resp_1","provider_model":"model-x","session_id":"s-1",)"
      R"("finish_reason":"tool_calls","first_token_ms":410,"generation_ms":4900},"synthetic":false,)"
      R"("internal_origin":"vintrel.x","reasoning":null,"images":[],"reasoning_blocks":[]})");
}

TEST(MessageJsonTest, ConversationRoundTripsByteForByte) {
  const std::vector<Message> messages = every_kind_of_message();
  const std::string stored = conversation_to_json(messages);
  const auto loaded = conversation_from_json(stored);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, messages);
  // Comparing the second writing with the first catches changes that message equality might miss,
  // such as a different key order or number format.
  EXPECT_EQ(conversation_to_json(*loaded), stored);
}

TEST(MessageJsonTest, UtilizationKeepsItsSinglePrecisionValue) {
  Message assistant = Message::assistant("", {});
  assistant.meta = MessageMeta{};
  // The list mixes values that binary floats hold exactly, such as 0.78125 (25/32), with ones they
  // round, such as 0.1 and 1/3. The comparison is exact, without tolerance, so a writer that drops
  // digits fails.
  for (float utilization : {0.1f, 0.78125f, 0.9375f, 1.0f / 3.0f, 0.0f}) {
    assistant.meta->utilization = utilization;
    const std::vector<Message> one{assistant};
    const auto loaded = conversation_from_json(conversation_to_json(one));
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)[0].meta->utilization, utilization);
  }
}

TEST(MessageJsonTest, ReadsTheMinimalStoredForms) {
  // The user message leaves out tool_call_id, meta, synthetic, reasoning, images and
  // reasoning_blocks, and the assistant's meta has only its required keys. The nested "unknown"
  // value must be skipped whole, without an error.
  const auto loaded = conversation_from_json(
      R"([{"role":"User","text":"hi","tool_calls":[],"is_error":false},)"
      R"({"role":"Assistant","text":"ok","tool_calls":[],"is_error":false,"meta":{)"
      R"("tokens":{"prompt":1,"completion":2,"cached":0},"elapsed_ms":3,"ctx_window":4,)"
      R"("used_tokens":5,"utilization":0.5,"round":1},"unknown":{"deep":[1,2]}}])");
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 2u);

  const Message& user = (*loaded)[0];
  // Whole-message equality shows that the omitted keys take the same defaults as the constructor
  // gives.
  EXPECT_EQ(user, Message::user("hi"));

  // Missing numbers read as 0 and a missing finish_reason as empty text, while first_token_ms
  // stays unset, so "not measured" differs from a measured 0.
  const MessageMeta& meta = *(*loaded)[1].meta;
  EXPECT_EQ(meta.turn_id, 0u);
  EXPECT_EQ(meta.request_id, 0u);
  EXPECT_EQ(meta.reasoning_elapsed_ms, 0u);
  EXPECT_EQ(meta.finish_reason, "");
  EXPECT_EQ(meta.first_token_ms, std::nullopt);
  EXPECT_EQ(meta.round, 1u);
}

TEST(MessageJsonTest, RefusesFaultyStoredForms) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  constexpr std::string_view kMetaWithoutRound =
      R"([{"role":"Assistant","text":"","tool_calls":[],"is_error":false,"meta":{)"
      R"("tokens":{"prompt":1,"completion":2,"cached":0},"elapsed_ms":3,"ctx_window":4,)"
      R"("used_tokens":5,"utilization":0.5}}])";
  // Errors name the place as a path from the root $, down to array indexes and nested keys. The
  // duplicated key is the exception: it is reported by text position, and column 22 is the closing
  // quote of the second "role".
  const Case cases[] = {
      {"unknown role", R"([{"role":"Robot","text":"","tool_calls":[],"is_error":false}])",
       "unknown variant `Robot` at $[0].role: expected one of `System`, `User`, `Assistant`, "
       "`Tool`"},
      {"duplicated key",
       R"([{"role":"User","role":"User","text":"","tool_calls":[],"is_error":false}])",
       "duplicate field `role` at line 1 column 22"},
      {"missing text", R"([{"role":"User","tool_calls":[],"is_error":false}])",
       "missing field `text` at $[0]"},
      {"meta without round", kMetaWithoutRound, "missing field `round` at $[0].meta"},
      {"tool call arguments as an object",
       R"([{"role":"Assistant","text":"","tool_calls":[{"id":"a","name":"b","arguments":{}}],"is_error":false}])",
       "invalid type at $[0].tool_calls[0].arguments: expected a string, found object"},
      {"image without data",
       R"([{"role":"User","text":"","tool_calls":[],"is_error":false,"images":[{"media_type":"image/png"}]}])",
       "missing field `data` at $[0].images[0]"},
      {"not an array", R"({"role":"User"})", "invalid type at $: expected an array, found object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = conversation_from_json(c.text);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.error);
  }
}

TEST(MessageJsonTest, ImagesReadFromAParsedValue) {
  // Decodes from a Json value that is already parsed, where the other tests start from
  // conversation text.
  const auto images = json::decode<std::vector<ImageContent>>(
      json::Json::parse(R"([{"media_type":"image/png","data":"AA=="}])"), "$.images");
  ASSERT_TRUE(images);
  EXPECT_EQ(*images, (std::vector<ImageContent>{{"image/png", "AA=="}}));
}

TEST(MessageEstimateTokensTest, FollowsTheByteRules) {
  // Both reasoning messages have the same 8 bytes of text and 400 of reasoning; only the tool call
  // differs. Without a call the estimate is 8 / 4 + 4 = 6, with one the reasoning is added in.
  Message reasoning_only = Message::assistant("abcdefgh", {});
  reasoning_only.reasoning = std::string(400, 'r');
  Message reasoning_with_call = Message::assistant("abcdefgh", {ToolCall{"id", "bash", "{}"}});
  reasoning_with_call.reasoning = std::string(400, 'r');
  Message images_and_calls = Message::user_with_images(
      "abc", {ImageContent{"image/png", "x"}, ImageContent{"image/png", "y"}});
  images_and_calls.tool_calls = {ToolCall{"id", "bash", std::string(4000, 'a')}};

  struct Case {
    std::string_view name;
    Message message;
    std::uint32_t tokens;
  };
  // Text costs a quarter of its bytes, at least 1, plus 4 per message: 400 bytes give 100 + 4 =
  // 104, and an empty user message gives 1 + 4 = 5. Each image adds 1600, so 3 bytes with two
  // images come to 3200 + 1 + 4 = 3205, and 4000 bytes of call arguments leave that unchanged.
  const Case cases[] = {
      {"empty user message", Message::user(""), 5},
      {"tool result of 2 bytes", Message::tool_result("c", "ab", false), 7},
      {"3 bytes and two images",
       Message::user_with_images("abc",
                                 {ImageContent{"image/png", "x"}, ImageContent{"image/png", "y"}}),
       3205},
      {"images ignore tool calls", images_and_calls, 3205},
      {"reasoning without calls is not counted", reasoning_only, 6},
      // (4 + 2 + 20) + 8 + 400 = 434 bytes
      {"reasoning with a call counts", reasoning_with_call, 434 / 4 + 4},
      {"400 bytes of user text", Message::user(std::string(400, 'u')), 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.estimate_tokens(), c.tokens);
  }
}

TEST(MessageInterruptionTest, RecognisesTheMarkerAndItsOlderWording) {
  constexpr std::string_view kOlderWording =
      "[The previous turn was interrupted by the user before completing.]";
  Message other_origin = Message::synthetic_user(kOlderWording);
  other_origin.internal_origin = "vintrel.system_reminder";

  struct Case {
    std::string_view name;
    Message message;
    bool expected;
  };
  // The older wording counts only on a synthetic message, whatever its origin tag, so a user who
  // types the same sentence is not mistaken for the marker. Being synthetic is not enough by
  // itself either.
  const Case cases[] = {
      {"tagged marker", Message::user_interruption(), true},
      {"older synthetic wording", Message::synthetic_user(kOlderWording), true},
      {"older wording under another tag", other_origin, true},
      {"same words typed by the user", Message::user(kOlderWording), false},
      {"ordinary synthetic message", Message::synthetic_user("[reminder]"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.is_user_interruption(), c.expected);
  }
  const Message marker = Message::user_interruption();
  EXPECT_TRUE(marker.synthetic);
  EXPECT_EQ(marker.internal_origin, "vintrel.user_interruption");
  // Only the opening words are pinned, which leaves the rest of the marker text free to change.
  EXPECT_TRUE(marker.text.starts_with("[The previous turn was interrupted by the user. Treat"));
}

}  // namespace
}  // namespace vintrel::kernel
