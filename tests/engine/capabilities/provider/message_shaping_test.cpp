/*
 * Tests the helpers that reshape a list of JSON chat messages before it is sent: joining system
 * texts, recognising plain user messages, turning content into parts and merging neighbouring user
 * messages. The merge cases build on the others, as only plain messages may be merged and mixed
 * content has to end up as parts. Each test parses literal JSON, runs one helper and compares the
 * result as a whole array, so order and stray members count too.
 */
#include "engine/capabilities/provider/message_shaping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"

namespace vintrel::provider {
namespace {

using json::Json;

// Copies the elements of a parsed array into the vector form that the shaping functions work on.
// The argument must be a JSON array.
std::vector<Json> list_of(const char* array) {
  const Json parsed = Json::parse(array);
  return std::vector<Json>(parsed.begin(), parsed.end());
}

// Puts the messages back into one JSON array, so a single comparison covers their number, order
// and content.
Json as_array(const std::vector<Json>& messages) {
  Json out = Json::array();
  for (const Json& message : messages) out.push_back(message);
  return out;
}

TEST(PushSystemTextTest, MergesIntoATrailingSystemMessage) {
  std::vector<Json> messages;
  push_system_text(messages, "first");
  push_system_text(messages, "second");
  EXPECT_EQ(as_array(messages), Json::parse(R"([{"role":"system","content":"first\n\nsecond"}])"));

  // Empty text changes nothing: neither a second blank line nor an empty system message is added.
  push_system_text(messages, "");
  EXPECT_EQ(as_array(messages), Json::parse(R"([{"role":"system","content":"first\n\nsecond"}])"));

  // A user message ends the run, so "third" must start a new system message instead of reaching
  // back to the first one.
  messages.push_back(Json{{"role", "user"}, {"content", "hi"}});
  push_system_text(messages, "third");
  EXPECT_EQ(as_array(messages), Json::parse(R"([{"role":"system","content":"first\n\nsecond"},
                                                {"role":"user","content":"hi"},
                                                {"role":"system","content":"third"}])"));

  // Null content has no text to join to, so the new text replaces it with no blank line in front.
  std::vector<Json> non_text = list_of(R"([{"role":"system","content":null}])");
  push_system_text(non_text, "text");
  EXPECT_EQ(as_array(non_text), Json::parse(R"([{"role":"system","content":"text"}])"));
}

TEST(IsPlainUserMessageTest, AllowsOnlyRoleContentAndImages) {
  struct Case {
    const char* message;
    bool plain;
  };
  // Content may be a string, null, an array or absent, but not a number, and images must be an
  // array. One extra member such as name is enough to refuse a message, since merging could lose
  // it. The last case is not even an object and must give false rather than fail.
  const Case cases[] = {
      {R"({"role":"user","content":"hi"})", true},
      {R"({"role":"user","content":null,"images":["aGk="]})", true},
      {R"({"role":"user","content":[{"type":"text","text":"hi"}]})", true},
      {R"({"role":"user"})", true},
      {R"({"role":"user","content":5})", false},
      {R"({"role":"user","content":"hi","images":"aGk="})", false},
      {R"({"role":"user","content":"hi","name":"bob"})", false},
      {R"({"role":"tool","content":"out"})", false},
      {R"(["user"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_plain_user_message(Json::parse(c.message)), c.plain);
  }
}

TEST(ContentAsPartsTest, TurnsAnyContentIntoParts) {
  EXPECT_EQ(content_as_parts(Json("hi")), Json::parse(R"([{"type":"text","text":"hi"}])"));
  // Empty text gives no parts at all, not one part with an empty text.
  EXPECT_EQ(content_as_parts(Json("")), Json::array());
  EXPECT_EQ(content_as_parts(Json::parse(R"([{"type":"image"}])")),
            Json::parse(R"([{"type":"image"}])"));
  // Null and a number carry nothing that can be turned into a part, so both give an empty array.
  EXPECT_EQ(content_as_parts(Json()), Json::array());
  EXPECT_EQ(content_as_parts(Json(3)), Json::array());
}

TEST(MergeConsecutiveUserMessagesTest, MergesRunsOfPlainUserMessages) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // Two strings join with a blank line between them, unless one is empty: "a", "b" and "c" become
  // "a\n\nb\n\nc", while "" and "b" give just "b". Once either side is not a string, both become
  // parts, so null followed by "b" ends as one text part and not as the string "b". Images are
  // appended in message order, even when only the later message has them. An assistant message or
  // a user message with an extra member breaks the run, and the messages on its two sides stay
  // apart.
  const Case cases[] = {
      {"three texts", R"([{"role":"user","content":"a"},{"role":"user","content":"b"},
                          {"role":"user","content":"c"}])",
       R"([{"role":"user","content":"a\n\nb\n\nc"}])"},
      {"empty text joins without a break",
       R"([{"role":"user","content":""},{"role":"user","content":"b"}])",
       R"([{"role":"user","content":"b"}])"},
      {"text then parts",
       R"([{"role":"user","content":"a"},
           {"role":"user","content":[{"type":"text","text":"b"},{"type":"image_url"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},
                                     {"type":"image_url"}]}])"},
      {"images in order",
       R"([{"role":"user","content":"a","images":["1","2"]},
           {"role":"user","content":"b","images":["3"]}])",
       R"([{"role":"user","content":"a\n\nb","images":["1","2","3"]}])"},
      {"images only on the later one",
       R"([{"role":"user","content":"a"},{"role":"user","content":"b","images":["3"]}])",
       R"([{"role":"user","content":"a\n\nb","images":["3"]}])"},
      {"null content then text",
       R"([{"role":"user","content":null,"images":["1"]},{"role":"user","content":"b"}])",
       R"([{"role":"user","content":[{"type":"text","text":"b"}],"images":["1"]}])"},
      {"absent content then text", R"([{"role":"user"},{"role":"user","content":"b"}])",
       R"([{"role":"user","content":[{"type":"text","text":"b"}]}])"},
      {"assistant in between",
       R"([{"role":"user","content":"a"},{"role":"assistant","content":"x"},
           {"role":"user","content":"b"}])",
       R"([{"role":"user","content":"a"},{"role":"assistant","content":"x"},
           {"role":"user","content":"b"}])"},
      {"a user message with more members stays alone",
       R"([{"role":"user","content":"a"},{"role":"user","content":"r","tool_call_id":"1"},
           {"role":"user","content":"b"}])",
       R"([{"role":"user","content":"a"},{"role":"user","content":"r","tool_call_id":"1"},
           {"role":"user","content":"b"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_array(merge_consecutive_user_messages(list_of(c.input))), Json::parse(c.expected));
  }
}

}  // namespace
}  // namespace vintrel::provider
