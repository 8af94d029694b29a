// The Telegram channel: the text filter and the reading of updates as tables; the loop against a
// scripted loopback Bot API (statuses, retries on the manual clock, offsets, failed replies); and
// whole chat turns against the real telegram-test-api emulator on loopback.
#include "app/bot/channels/telegram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/bot/channels/http_call.h"
#include "app/bot/config/bot_store.h"
#include "app/bot/core/bridge.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"
#include "tests/app/bot/channels/channel_run.h"
#include "tests/app/bot/channels/telegram_emulator.h"
#include "tests/app/bot/core/chat_turn_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::ScriptedReply;
using vintrel::json::Json;

// The loop puts this token into each request path, as in "/bot123:abc/getMe", and two tests search
// log lines and statuses for it, so it has to stay a text that would not turn up there by chance.
constexpr std::string_view kBotToken = "123:abc";

// A private chat gets the id 5; every other type, the empty one included, gets the negative id
// -100, as Telegram numbers its groups. The update id and the sender are fixed because the text
// filter is tested on type, text and user name alone.
TgUpdate in_chat(std::string_view type, std::string_view text) {
  return {.update_id = 1,
          .chat_id = type == "private" ? 5 : -100,
          .chat_type = std::string(type),
          .text = std::string(text),
          .sender_id = "9"};
}

// Private text is only trimmed, with the ideographic space U+3000 counted as blank, and a mention
// in it stays. In a group the text must hold "@" plus the user name, matched as a case-sensitive
// substring; the mention is cut out and runs of blanks become one space, so "@kel_bot  a   b"
// gives "a b". If that leaves nothing, the mention itself is passed on.
TEST(TelegramAcceptText, PassesPrivateChatsAndGroupMentionsOnly) {
  struct Case {
    std::string_view name;
    TgUpdate update;
    std::string_view user_name;
    std::optional<std::string> accepted;
  };
  const Case cases[] = {
      {"private text is trimmed", in_chat("private", "  fix it \u3000"), "kel_bot", "fix it"},
      {"private blank is ignored", in_chat("private", "   "), "kel_bot", std::nullopt},
      {"a private mention stays", in_chat("private", "@kel_bot hi"), "kel_bot", "@kel_bot hi"},
      {"group mention is folded away", in_chat("group", "@kel_bot  a   b"), "kel_bot", "a b"},
      {"supergroup word then mention", in_chat("supergroup", "word @kel_bot"), "kel_bot", "word"},
      {"the mention alone is passed on", in_chat("group", "@kel_bot"), "kel_bot", "@kel_bot"},
      {"other letter case is no mention", in_chat("group", "@Kel_Bot hi"), "kel_bot", std::nullopt},
      {"a longer name still counts", in_chat("group", "@kel_botty hi"), "kel_bot", "ty hi"},
      {"no mention in a group", in_chat("group", "hello all"), "kel_bot", std::nullopt},
      {"no user name: groups are never answered", in_chat("group", "@ hi"), "", std::nullopt},
      {"no user name: private chats work", in_chat("private", "hi"), "", "hi"},
      {"a channel post is ignored", in_chat("channel", "@kel_bot hi"), "kel_bot", std::nullopt},
      {"no chat type is ignored", in_chat("", "hi"), "kel_bot", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accept_text(c.update, c.user_name), c.accepted);
  }
}

// A malformed update is not an error here: what cannot be read falls back to 0 or an empty text,
// and the update id is kept where it can be, because the loop needs it to move the offset. Without
// a text the chat type is dropped too, so accept_text ignores a photo as it ignores an update with
// no chat type.
TEST(TelegramParseUpdate, ReadsIdsTextAndSender) {
  struct Case {
    std::string_view name;
    std::string_view element;
    TgUpdate update;
  };
  // The expected values stand in the order update id, chat id, chat type, text, sender id. The
  // numeric sender 42 becomes the text "42", the form in which allowed senders are kept.
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit id, and is read as 0.
  const Case cases[] = {
      {"a text message",
       R"({"update_id":7,"message":{"chat":{"id":-1001,"type":"supergroup"},"from":{"id":42},"text":"hi"}})",
       {7, -1001, "supergroup", "hi", "42"}},
      {"a photo keeps its ids only",
       R"({"update_id":8,"message":{"chat":{"id":5,"type":"private"},"from":{"id":42},"photo":[]}})",
       {8, 5, "", "", "42"}},
      {"a chat id that is no integer",
       R"({"update_id":9,"message":{"chat":{"id":"5"},"text":"hi"}})",
       {9, 0, "", "", ""}},
      {"an update id past 64 bits", R"({"update_id":18446744073709551615})", {0, 0, "", "", ""}},
      {"no sender",
       R"({"update_id":3,"message":{"chat":{"id":5,"type":"private"},"text":"x"}})",
       {3, 5, "private", "x", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto element = vintrel::json::parse_strict(c.element);
    ASSERT_TRUE(element);
    EXPECT_EQ(parse_update(*element), c.update);
  }
}

// Wraps a result in the envelope the Bot API uses for success, so a script spells out just the
// part that matters to its case.
std::string ok_result(const Json& result) {
  Json body = Json::object();
  body["ok"] = true;
  body["result"] = result;
  return vintrel::json::dump(body);
}

// Runs the poll loop on a stored bot that has a token and one allowed sender. A test may change
// `bot_` before start(): the loop works from the record it is handed, so the stored one need not
// be updated with it.
class TelegramLoopTest : public testing::ChatTurnFixture {
 protected:
  // Setup problems are reported with EXPECT, since gtest's ASSERT macros return from the function
  // and cannot be used in a constructor.
  TelegramLoopTest() {
    std::optional<BotRecord> bot = store::get(Channel::Telegram, bot_id_);
    EXPECT_TRUE(bot);
    bot->secret = std::string(kBotToken);
    // Sender 42 is the one the emulator tests write as. Any other id, such as 77 in the scripted
    // batch, is a stranger and gets the refusal text.
    allow_sender(*bot, "42");
    // The loop's runtime, built from the record, offers the case's project as its only workspace.
    bot->workspace_scope = "specified";
    bot->working_dirs = {project().string()};
    EXPECT_TRUE(store::upsert(Channel::Telegram, *bot));
    bot_ = *bot;
  }

  // Runs the Telegram loop for `bot_` against `base`.
  void start(testing::ChannelRun& run, std::string base) {
    // The base URL is captured by value because the loop goes on running after start() has
    // returned, when the parameter no longer exists.
    run.start(Channel::Telegram, bot_, [base](const BotRecord& bot, RunContext& context) {
      run_poll_loop(bot, context, base);
    });
  }

  // These build the expected statuses. next_status() gives an optional, so a comparison with one
  // of them also fails when the loop ended without reporting anything.
  static ConnStatus error(std::string text) { return {ConnStatus::Kind::Error, std::move(text)}; }
  static ConnStatus connecting() { return {ConnStatus::Kind::Connecting, {}}; }
  static ConnStatus connected() { return {ConnStatus::Kind::Connected, {}}; }

  BotRecord bot_;
  // The loop's waits run on this clock, which moves only when a test advances it. As a fixture
  // member it outlives the ChannelRun objects that the test bodies create on it.
  kelvane::testing::WatchedClock loop_clock_;
};

// Both sources of a token are empty: the stored secret and the environment variable named in its
// place. The first status is already the error, with no "connecting" before it, so no request is
// tried and the address needs no server. join() returns without a stop() because the loop ends by
// itself.
TEST_F(TelegramLoopTest, WithoutATokenTheLoopEndsAtOnce) {
  bot_.secret.clear();
  bot_.secret_env = "KELVANE_TEST_NO_SUCH_TOKEN";
  testing::ChannelRun run(loop_clock_, bridges());
  start(run, "http://127.0.0.1:1");
  run.join();
  EXPECT_EQ(run.next_status(), error("缺少 bot token"));
  EXPECT_TRUE(run.ended());
}

// getMe refused and retried after 10 s; the backlog 7, 5, 9 confirmed by offset 10 unanswered;
// of one batch only the group message that mentions the bot reaches the bridge (a stranger:
// refused), the reply's failure is logged, and the next poll carries offset 14; a refused poll
// is an error status, retried after 5 s.
TEST_F(TelegramLoopTest, ChecksTheTokenSkipsTheBacklogAndConfirmsEveryUpdate) {
  // The scripts are used up in the order of the loop's requests: getMe, getMe again, the backlog
  // poll, the poll with the batch, the sendMessage for the refusal, and the poll that is refused.
  // Adding or removing a request in the loop shifts every answer after it.
  LoopbackHttpServer api;
  api.push(ConnectionScript::respond(401, R"({"ok":false})"));
  api.push(ConnectionScript::respond(200, ok_result({{"username", "kel_bot"}})));
  // The highest id in the backlog is 9, so the next poll asks from 9 + 1 = 10, which tells the
  // service that everything below is done.
  api.push(ConnectionScript::respond(
      200, ok_result(Json::parse(R"([{"update_id":7},{"update_id":5},{"update_id":9}])"))));
  // Update 10 lacks the mention, 11 has no text and 13 has no sender, yet all four count as
  // handled: the next offset is 13 + 1 = 14. If ignored updates did not move the offset, the
  // service would deliver them again on each poll.
  api.push(ConnectionScript::respond(200, ok_result(Json::parse(R"([
    {"update_id":10,"message":{"chat":{"id":-100,"type":"supergroup"},"from":{"id":77},"text":"no mention"}},
    {"update_id":11,"message":{"chat":{"id":-100,"type":"supergroup"},"from":{"id":77},"sticker":{}}},
    {"update_id":12,"message":{"chat":{"id":-100,"type":"supergroup"},"from":{"id":77},"text":"@kel_bot  hi"}},
    {"update_id":13,"message":{"chat":{"id":5,"type":"private"},"text":"nobody sent this"}}
  ])"))));
  // This answers the sendMessage. A status of 200 is not enough: a body that cannot be read counts
  // as a failed reply, which is logged while the loop goes on to its next poll.
  api.push(ConnectionScript::respond(200, "not json"));
  api.push(ConnectionScript::respond(409, R"({"ok":false,"description":"Conflict"})"));
  kelvane::testing::LogCapture logs;
  const std::string base = "http://127.0.0.1:" + std::to_string(api.port());

  testing::ChannelRun run(loop_clock_, bridges());
  start(run, base);
  EXPECT_EQ(run.next_status(), connecting());
  EXPECT_EQ(run.next_status(), error("getMe 失败：token 无效"));
  // The wait has to be registered before the clock moves. If advance() came first, the loop would
  // set its deadline 10 s after the new time and nothing would wake it.
  ASSERT_TRUE(loop_clock_.wait_for_pending(1));
  EXPECT_EQ(loop_clock_.pending().front(), loop_clock_.now() + std::chrono::seconds(10));
  loop_clock_.advance(std::chrono::seconds(10));
  // The retry starts again from "connecting". The first "connected" belongs to getMe and the
  // second to the poll with the batch; the backlog poll reports no status of its own.
  EXPECT_EQ(run.next_status(), connecting());
  EXPECT_EQ(run.next_status(), connected());
  EXPECT_EQ(run.next_status(), connected());
  EXPECT_EQ(run.next_status(), error("getUpdates 失败：Conflict"));
  ASSERT_TRUE(loop_clock_.wait_for_pending(1));
  EXPECT_EQ(loop_clock_.pending().front(), loop_clock_.now() + std::chrono::seconds(5));
  // The loop is now in its 5 s wait on a clock nobody advances, so stop() has to break that wait,
  // and no seventh request can slip in before the count below.
  run.stop();

  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::string poll = "/bot123:abc/getUpdates?offset=";
  const std::string tail = "&allowed_updates=%5B%22message%22%5D";
  EXPECT_EQ(requests[0].target, "/bot123:abc/getMe");
  EXPECT_EQ(requests[1].target, "/bot123:abc/getMe");
  // The backlog is fetched with timeout 0, which returns at once with what is there; the later
  // polls use 50 and let the service hold the request until a message comes.
  EXPECT_EQ(requests[2].target, poll + "0&timeout=0" + tail);
  EXPECT_EQ(requests[3].target, poll + "10&timeout=50" + tail);
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].target, "/bot123:abc/sendMessage");
  // The refusal goes to the group's chat -100, where the message was written, and not to the
  // sender 77.
  EXPECT_EQ(Json::parse(requests[4].body),
            Json({{"chat_id", -100}, {"text", std::string(kNotAllowed)}}));
  EXPECT_EQ(requests[5].target, poll + "14&timeout=50" + tail);
  // The line joins the loop's own prefix to the error text of send_message, which says "unknown
  // error" because the unreadable body gave no description.
  EXPECT_EQ(logs.count("[telegram] 回发失败：回发消息失败：未知错误"), 1u);
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(kBotToken), std::string::npos);
}

// A reply longer than the Bot API takes goes out as several messages, cut after a line break or
// else between characters, counted as Telegram counts them (an emoji is two).
TEST(TelegramMessagePieces, EachPieceFitsAndTogetherTheyAreTheText) {
  const auto repeat = [](std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  // Counts UTF-16 code units: a code point above 0xFFFF takes a surrogate pair and counts as two,
  // any other as one.
  const auto units = [](std::string_view piece) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < piece.size();) {
      const auto next = vintrel::utf8::decode_at(piece, at);
      count += next.valid && next.code_point > 0xFFFF ? 2 : 1;
      at += next.length;
    }
    return count;
  };
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<std::size_t> bytes;  // of each piece
  };
  // Lines of 100 bytes are cut after 40 of them, as a 41st would pass 4096, which gives 4000, 4000
  // and 2000. A break after "x" is too early to be used, so that text is cut at 4096 and leaves
  // 906. 4096 units hold 4096 Chinese characters of 3 bytes, or 2048 emoji of 4 bytes. An empty
  // text still gives one empty piece.
  const Case cases[] = {
      {"empty", "", {0}},
      {"short", "Fixed the build.", {16}},
      {"exactly the limit", repeat("a", 4096), {4096}},
      {"no line break", repeat("a", 10000), {4096, 4096, 1808}},
      {"lines of a hundred bytes", repeat(repeat("b", 99) + "\n", 100), {4000, 4000, 2000}},
      {"a line break early on only", "x\n" + repeat("a", 5000), {4096, 906}},
      {"Chinese, one unit a character", repeat("中", 5000), {4096 * 3, 904 * 3}},
      {"emoji, two units a character", repeat("\xF0\x9F\x98\x80", 3000), {2048 * 4, 952 * 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> pieces = telegram_message_pieces(c.text);
    std::vector<std::size_t> bytes;
    std::string joined;
    for (const std::string_view piece : pieces) {
      bytes.push_back(piece.size());
      joined += piece;
      EXPECT_LE(units(piece), kTelegramMessageLimit);
    }
    EXPECT_EQ(bytes, c.bytes);
    // With the sizes already checked, this shows that no byte is lost or moved at a cut. A plain
    // truth check keeps texts of many thousand bytes out of the failure output.
    EXPECT_TRUE(joined == c.text);
  }
}

// The 10000 bytes take three requests, 4096 + 4096 + 1808. The 5000 bytes take two, and the second
// meets the 400. The caller then gets an error although the first 4096 bytes have already been
// accepted, so a failed send may have delivered part of the reply.
TEST(TelegramSendMessage, ALongReplyIsSentPieceByPieceUntilOneIsRefused) {
  LoopbackHttpServer api;
  api.push(ConnectionScript::respond(200, R"({"ok":true,"result":{}})"));
  api.push(ConnectionScript::respond(200, R"({"ok":true,"result":{}})"));
  api.push(ConnectionScript::respond(200, R"({"ok":true,"result":{}})"));
  api.push(ConnectionScript::respond(200, R"({"ok":true,"result":{}})"));
  api.push(ConnectionScript::respond(400, R"({"ok":false,"description":"Bad Request"})"));
  const TelegramApi client(std::string(kBotToken),
                           "http://127.0.0.1:" + std::to_string(api.port()));
  const vintrel::RealClock clock;
  const std::string reply(10000, 'a');
  ASSERT_TRUE(client.send_message(5, reply, clock, vintrel::CancellationToken::never()));
  const auto sent = api.requests();
  ASSERT_EQ(sent.size(), 3u);
  std::string joined;
  for (const auto& request : sent) {
    EXPECT_EQ(request.target, "/bot123:abc/sendMessage");
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["chat_id"], 5);
    joined += body["text"].get<std::string>();
  }
  EXPECT_EQ(joined, reply);

  const auto refused =
      client.send_message(5, std::string(5000, 'b'), clock, vintrel::CancellationToken::never());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "回发消息失败：Bad Request");
  EXPECT_EQ(api.requests().size(), 5u) << "nothing is sent after the refused piece";
}

// Whatever the user pasted as the token stays one segment of the path: a space made the URL
// malformed, and a "/", "?" or "#" sent the call to another path of the API.
TEST_F(TelegramLoopTest, ATokenAsTypedStaysOneSegmentOfThePath) {
  struct Case {
    std::string_view name;
    std::string_view token;
    std::string_view target;
  };
  // The colon, dash, dot and underscore stay as they are, while a space, "/", "?" and "#" are
  // percent-encoded. Text outside ASCII is encoded byte by byte in UTF-8, so the two Chinese
  // characters become six escapes.
  const Case cases[] = {
      {"a token as BotFather gives it", "123:AA-b_c", "/bot123:AA-b_c/getMe"},
      {"a space inside", "123:a b", "/bot123:a%20b/getMe"},
      {"path, query and fragment marks", "1/../x?y#z", "/bot1%2F..%2Fx%3Fy%23z/getMe"},
      {"Chinese", "令牌", "/bot%E4%BB%A4%E7%89%8C/getMe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer api;
    api.push(ConnectionScript::respond(404, R"({"ok":false,"description":"Not Found"})"));
    bot_.secret = std::string(c.token);
    testing::ChannelRun run(loop_clock_, bridges());
    start(run, "http://127.0.0.1:" + std::to_string(api.port()));
    EXPECT_EQ(run.next_status(), connecting());
    EXPECT_EQ(run.next_status(), error("getMe 失败：Not Found"));
    run.stop();
    const auto requests = api.requests();
    // One request is certain here: the retry after the refused getMe waits on the manual clock,
    // which this test does not advance.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
  }
}

// The states the settings show read in the interface language of the moment; what the Bot API
// itself said stays as it said it.
TEST_F(TelegramLoopTest, TheStatusReadsInTheInterfaceLanguage) {
  struct Case {
    std::string_view name;
    std::string_view get_me;
    std::string_view get_updates;
    std::string_view starts;  // the parser's own words may follow
    std::string_view ends;
  };
  // Each answer is sent with HTTP status 200, so a refusal has to be recognised by "ok" in the
  // body. A getMe result without a user name is accepted; the bot then still connects, but cannot
  // be mentioned in groups.
  const Case cases[] = {
      {"getMe refused without a reason", R"({"ok":false})", "",
       "getMe failed: the token is not valid", ""},
      {"getMe refused with one", R"({"ok":false,"description":"Unauthorized"})", "",
       "getMe failed: Unauthorized", ""},
      {"getMe unreadable", "<html>", "",
       "The getMe answer could not be read: ", " (as received: <html>)"},
      {"getUpdates refused without a reason", R"({"ok":true,"result":{}})", R"({"ok":false})",
       "getUpdates failed: unknown error", ""},
      {"getUpdates unreadable", R"({"ok":true,"result":{}})", "<html>",
       "The getUpdates answer could not be read: ", ""},
  };
  kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer api;
    api.push(ConnectionScript::respond(200, std::string(c.get_me)));
    if (!c.get_updates.empty()) {
      // Without this answer the backlog poll would take the body meant for the poll under test.
      api.push(ConnectionScript::respond(200, ok_result(Json::array())));  // the backlog
      api.push(ConnectionScript::respond(200, std::string(c.get_updates)));
    }
    testing::ChannelRun run(loop_clock_, bridges());
    start(run, "http://127.0.0.1:" + std::to_string(api.port()));
    EXPECT_EQ(run.next_status(), connecting());
    if (!c.get_updates.empty()) {
      EXPECT_EQ(run.next_status(), connected());
    }
    const std::optional<ConnStatus> failed = run.next_status();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, ConnStatus::Kind::Error);
    EXPECT_TRUE(failed->error.starts_with(c.starts)) << failed->error;
    EXPECT_TRUE(failed->error.ends_with(c.ends)) << failed->error;
    run.stop();
  }
  // This part comes last because it clears the token in the fixture's record, which the cases
  // above need. The English locale is still in force for it.
  bot_.secret.clear();
  bot_.secret_env = "KELVANE_TEST_NO_SUCH_TOKEN";
  testing::ChannelRun run(loop_clock_, bridges());
  start(run, "http://127.0.0.1:1");
  run.join();
  EXPECT_EQ(run.next_status(), error("The bot token is missing"));
}

// A transport failure names the client's error, never the URL that carries the token.
TEST_F(TelegramLoopTest, ATransportFailureKeepsTheTokenOutOfTheStatus) {
  // Nothing listens on this port, so the connection fails before any HTTP answer exists and the
  // reason can only come from the client.
  const std::string base = "http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port());
  testing::ChannelRun run(loop_clock_, bridges());
  start(run, base);
  EXPECT_EQ(run.next_status(), connecting());
  const std::optional<ConnStatus> failed = run.next_status();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, ConnStatus::Kind::Error);
  EXPECT_TRUE(failed->error.starts_with("getMe 失败：")) << failed->error;
  EXPECT_EQ(failed->error.find(kBotToken), std::string::npos) << failed->error;
  run.stop();
}

// Runs the same loop against a real service in a child process, one for each test. The emulator is
// started while the fixture is constructed, before SetUp can check that node is there; if node is
// missing, the child exits, its output closes and the port stays 0, so construction still returns.
class TelegramEmulatorTest : public TelegramLoopTest {
 protected:
  void SetUp() override {
    // A failed ASSERT inside the helper leaves only the helper. The wrapper makes SetUp return as
    // well, so the report names the missing program or package instead of the vaguer message
    // below.
    ASSERT_NO_FATAL_FAILURE(testing::require_telegram_emulator());
    ASSERT_TRUE(emulator_.ready()) << "the emulator did not start";
  }

  // The bot's messages into `chat`, waiting one successful poll at a time until some arrive.
  std::vector<std::string> replies(testing::ChannelRun& run, std::int64_t chat) {
    for (;;) {
      std::vector<std::string> texts = emulator_.bot_messages(chat);
      if (!texts.empty()) return texts;
      const std::optional<ConnStatus> next = run.next_status();
      if (!next) return {};
      EXPECT_EQ(next, connected());
    }
  }

  // The emulator files messages by bot token, so it must be the token in `bot_`, or the loop would
  // poll for a different bot.
  testing::TelegramEmulator emulator_{std::string(kBotToken)};
};

// The emulator's user writes to the bot: getMe checks the token, the message that waited before
// the start is confirmed unanswered, a new chat is greeted, the next message runs a whole turn
// on the scripted model and its answer arrives through sendMessage; in a supergroup only the
// message that mentions the bot is answered, into the group's chat.
TEST_F(TelegramEmulatorTest, AMessageFromTheEmulatorRunsAWholeTurn) {
  emulator_.say(42, "private", 42, "sent while offline");
  testing::ChannelRun run(loop_clock_, bridges());
  start(run, emulator_.url());
  EXPECT_EQ(run.next_status(), connecting());
  EXPECT_EQ(run.next_status(), connected());  // getMe
  // "hello" may be sent only after this second status. Sent earlier, it could still fall into the
  // backlog and be confirmed without an answer.
  EXPECT_EQ(run.next_status(), connected());  // the first poll, after the backlog

  emulator_.say(42, "private", 42, "hello");
  const std::vector<std::string> greeting = replies(run, 42);
  ASSERT_EQ(greeting.size(), 1u);
  EXPECT_TRUE(greeting[0].starts_with("Telegram Bot 已激活。")) << greeting[0];

  // The model's answer is queued before the message goes out, because the loop may start the turn
  // as soon as its poll returns.
  provider_->push(ScriptedReply::text("Fixed the build."));
  emulator_.say(42, "private", 42, "fix the build");
  EXPECT_EQ(replies(run, 42), std::vector<std::string>{"Fixed the build."});
  // One build and one model request for the two messages since the start: the greeting was sent
  // without asking the model.
  EXPECT_EQ(builds_.load(), 1);
  ASSERT_EQ(provider_->requests().size(), 1u);

  // The unmentioned message goes first, so an answer to it would arrive ahead of the other one.
  // The mention has to match the user name the emulator gives in getMe. The greeting belongs to
  // the chat, not the person: user 42 was greeted in chat 42 and is greeted again here.
  emulator_.say(-1001, "supergroup", 42, "not for the bot");
  emulator_.say(-1001, "supergroup", 42, "@TestNameBot hello");
  const std::vector<std::string> group = replies(run, -1001);
  ASSERT_EQ(group.size(), 1u);
  EXPECT_TRUE(group[0].starts_with("Telegram Bot 已激活。")) << group[0];
  run.stop();
  // Checked after stop(), when the loop can send nothing more: the group's answer did not also go
  // to the private chat.
  EXPECT_TRUE(emulator_.bot_messages(42).empty());
}

}  // namespace
}  // namespace kelvane::bot
