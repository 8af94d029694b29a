// The reading of chat events, the reply card, the registration address and the login results.
#include "app/bot/feishu/messages.h"

#include <gtest/gtest.h>

#include "engine/toolkit/json.h"

namespace kelvane::bot::feishu {
namespace {

using vintrel::json::Json;

// An "im.message.receive_v1" event of `text` in a chat of `chat_type`, with `mentions`.
std::string event(std::string_view text, std::string_view chat_type, Json mentions,
                  std::string_view message_type = "text",
                  std::string_view event_type = "im.message.receive_v1") {
  // The chat id `oc_1` and the sender `ou_7` are fixed here, and the reading test compares against
  // the same two values. `content` is JSON text inside the JSON document: it is dumped on its own
  // first, and the final dump escapes it as a string.
  Json message = {{"chat_id", "oc_1"},
                  {"chat_type", std::string(chat_type)},
                  {"message_type", std::string(message_type)},
                  {"content", vintrel::json::dump(Json{{"text", std::string(text)}})}};
  // A null `mentions` leaves the member out altogether, while an empty array is written as `[]`,
  // so the cases can cover both forms of an event that mentions nobody.
  if (!mentions.is_null()) message["mentions"] = std::move(mentions);
  Json doc = {
      {"header", {{"event_type", std::string(event_type)}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", "ou_7"}}}}}, {"message", std::move(message)}}}};
  return vintrel::json::dump(doc);
}

TEST(FeishuMessagesTest, OnlyTextMessagesForTheBotAreRead) {
  // Only `@_user_1` is listed. The "only placeholders" case also has `@_user_2` in its text and
  // still expects no message, so placeholders are recognised by their form and not by the listed
  // keys.
  const Json one_mention = Json::array({Json{{"key", "@_user_1"}}});
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> text;
  };
  // A direct message is read with or without mentions, but a group message needs a non-empty
  // mention list. Text is cleaned before it is judged: `@_user_1  fix   it` becomes `fix it`, and
  // a text of nothing but placeholders becomes empty and gives no message. Malformed input, in the
  // outer document or in `content`, gives an empty result and no exception.
  const Case cases[] = {
      {"direct text", event("hello", "p2p", nullptr), "hello"},
      {"group with a mention", event("@_user_1  fix   it", "group", one_mention), "fix it"},
      {"group with empty mentions", event("hello", "group", Json::array()), std::nullopt},
      {"group without mentions", event("hello", "group", nullptr), std::nullopt},
      {"direct with empty mentions", event("hello", "p2p", Json::array()), "hello"},
      {"only placeholders", event("@_user_1 @_user_2", "group", one_mention), std::nullopt},
      {"an image", event("x", "p2p", nullptr, "image"), std::nullopt},
      {"another event", event("x", "p2p", nullptr, "text", "im.chat.updated_v1"), std::nullopt},
      {"not json", "{", std::nullopt},
      {"content not json",
       R"({"header":{"event_type":"im.message.receive_v1"},"event":{"message":{"chat_id":"c","message_type":"text","content":"{"}}})",
       std::nullopt},
      {"chat id not text",
       R"({"header":{"event_type":"im.message.receive_v1"},"event":{"message":{"chat_id":5,"message_type":"text","content":"{\"text\":\"a\"}"}}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inbound = parse_message_event(c.payload);
    ASSERT_EQ(inbound.has_value(), c.text.has_value());
    // Both sides are empty at this point, because the assertion above has already compared them,
    // so there are no fields left to check.
    if (!inbound) continue;
    EXPECT_EQ(inbound->text, *c.text);
    EXPECT_EQ(inbound->chat_id, "oc_1");
    EXPECT_EQ(inbound->sender_id, "ou_7");
  }
}

TEST(FeishuMessagesTest, MentionPlaceholdersAreRemoved) {
  struct Case {
    const char* text;
    const char* stripped;
  };
  // A placeholder counts only at the start of a word, which is why `mail@_x` stays whole. Each run
  // of whitespace becomes one plain space, the full-width space U+3000 included, and the ends are
  // trimmed: ` a @_all\tb\n` loses `@_all` and comes out as `a b`.
  const Case cases[] = {
      {"@_user_1 hello  world", "hello world"}, {" a @_all\tb\n", "a b"},        {"@_user_1", ""},
      {"mail@_x stays", "mail@_x stays"},       {"全角\u3000空格", "全角 空格"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_mentions(c.text), c.stripped);
  }
}

TEST(FeishuMessagesTest, CardsShowTheTextOrThePlaceholder) {
  // The text reaches the card untouched: the leading spaces and the final newline are still there,
  // so a check for blank text must not trim what is shown.
  EXPECT_EQ(
      build_markdown_card("  **hi**\n"),
      R"({"config":{"wide_screen_mode":true,"update_multi":true},"elements":[{"tag":"div","text":{"tag":"lark_md","content":"  **hi**\n"}}]})");
  // Text made only of whitespace counts as empty, and the card shows the placeholder in its place.
  EXPECT_EQ(
      build_markdown_card(" \n\t"),
      R"({"config":{"wide_screen_mode":true,"update_multi":true},"elements":[{"tag":"div","text":{"tag":"lark_md","content":"正在处理…"}}]})");
}

TEST(FeishuMessagesTest, SdkParamsJoinTheQuery) {
  // The parameters are joined with `?` when the address has no query yet and with `&` when it has
  // one, so an existing `x=1` stays first.
  EXPECT_EQ(with_sdk_params("https://a.test/v"), "https://a.test/v?from=sdk&tp=sdk&source=go-sdk");
  EXPECT_EQ(with_sdk_params("https://a.test/v?x=1"),
            "https://a.test/v?x=1&from=sdk&tp=sdk&source=go-sdk");
}

TEST(FeishuMessagesTest, ResultsKeepTheirMemberOrderAndLeaveOutAbsentOnes) {
  struct Case {
    const char* name;
    Json json;
    const char* text;
  };
  // The comparison is on the dumped text, so a changed member order fails as well as a changed
  // value. An absent `error` is left out, but an empty `user_code` is still written as `""`.
  const Case cases[] = {
      {"pending", to_json(FeishuPollResult::pending()), R"({"status":"pending"})"},
      {"connected", to_json(FeishuPollResult::connected()), R"({"status":"connected"})"},
      {"poll error", to_json(FeishuPollResult::failure("x")), R"({"status":"error","error":"x"})"},
      {"login error", to_json(FeishuLoginResult::failure("bot 不存在")),
       R"({"status":"error","error":"bot 不存在"})"},
      {"qr", to_json(FeishuLoginResult::qr("<svg/>", "p", "", 300)),
       R"({"status":"qr","svg":"<svg/>","poll_id":"p","user_code":"","expire_in":300})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vintrel::json::dump(c.json), c.text);
  }
}

}  // namespace
}  // namespace kelvane::bot::feishu
