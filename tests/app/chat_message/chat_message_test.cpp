/*
 * Runs two table-driven tests over chat messages: one parses JSON text and checks either the whole
 * list or part of the error, the other checks which text is sent for a message list and an image
 * count. Rows run under `SCOPED_TRACE`, so a failure names its case. A failed `ASSERT_` leaves the
 * test at once, so the rows after it do not run.
 */
#include "app/chat_message/chat_message.h"

#include <gtest/gtest.h>

#include "engine/toolkit/json.h"

namespace kelvane::chat_message {
namespace {

using vintrel::json::Json;

// One bad element fails the whole list: in the "missing content" row the first message is sound,
// yet the result is an error naming index 1.
TEST(ChatMessageTest, TheListReadsWholeOrNotAtAll) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<ChatMessage> read;
    std::string_view error;  // empty: reads
  };
  const Case cases[] = {
      {"objects with extra keys",
       R"([{"id":"x","role":"user","content":"hi"}])",
       {{"user", "hi"}},
       ""},
      {"sequence form", R"([["assistant","yo"]])", {{"assistant", "yo"}}, ""},
      {"sequence of three", R"([["user","a","b"]])", {}, "invalid length 3 at messages[0]"},
      {"missing content",
       R"([{"role":"user","content":"a"},{"role":"user"}])",
       {},
       "missing field `content` at messages[1]"},
      {"non-text content", R"([{"role":"user","content":5}])", {}, "messages[0].content"},
      {"not a list", R"({"role":"user","content":"a"})", {}, "messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = chat_messages_from_json(Json::parse(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, c.read);
    } else {
      // The expected text is matched as a fragment, so the wording around it may change but the
      // position in the list may not.
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
  }
  // A repeated key is refused when the argument text is parsed.
  EXPECT_FALSE(vintrel::json::parse_strict(R"([{"role":"user","role":"user","content":"a"}])"));
}

// The role decides, not the position: a trailing assistant reply is passed over. A blank or absent
// text is accepted as "" when there is at least one image, and U+3000 is trimmed like a space.
TEST(ChatMessageTest, TheTextSentIsTheLastUserMessageTrimmed) {
  struct Case {
    std::string_view name;
    std::vector<ChatMessage> messages;
    std::size_t images;
    std::optional<std::string> text;  // none: refused with "消息为空"
  };
  const Case cases[] = {
      {"last user before an assistant reply",
       {{"user", "first"}, {"user", " second\n"}, {"assistant", "reply"}},
       0,
       "second"},
      {"capitalised role is no user", {{"User", "hi"}}, 0, std::nullopt},
      {"blank text with an image", {{"user", " \n\u3000"}}, 1, ""},
      {"blank text without images", {{"user", " \n"}}, 0, std::nullopt},
      {"no messages with an image", {}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = resolve_user_send_text(c.messages, c.images);
    if (c.text) {
      ASSERT_TRUE(text) << text.error().display();
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().display(), "消息为空");
    }
  }
}

}  // namespace
}  // namespace kelvane::chat_message
