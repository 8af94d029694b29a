// The chat reply of a turn's events, the events taken from the agent's front-end events, and the
// QR codes of the binding screens.
#include "app/bot/core/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bot/core/qr.h"
#include "engine/toolkit/json.h"

namespace kelvane::bot {
namespace {

using vintrel::json::Json;

// Counts copies of the piece, not bytes: 200 copies of "字" are 200 characters but 600 bytes in
// UTF-8, so the summary cases can tell a limit on characters from one on bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ReplyTest, ATurnRendersByTheReplyGranularity) {
  struct Case {
    std::string name;
    std::string granularity;
    std::vector<std::string> tools;
    std::string text;
    std::string reply;
  };
  // Blank text counts as no text, so full mode then shows the tools with no empty line after them.
  // The summary limit lets 200 characters through whole; of 201 it keeps the first 200 and adds
  // "…".
  const Case cases[] = {
      {"standard hides tools", "standard", {"bash"}, "  done \n", "done"},
      {"full shows tools then text", "full", {"read", "bash"}, "done", "🔧 read\n🔧 bash\n\ndone"},
      {"full tools alone", "full", {"bash"}, " ", "🔧 bash"},
      {"full without tools", "full", {}, "done", "done"},
      {"nothing at all", "full", {}, "", std::string(kNoTextOutput)},
      {"summary of 200 stays whole", "summary", {}, repeat("字", 200), repeat("字", 200)},
      {"summary of 201 is cut", "summary", {}, repeat("字", 201), repeat("字", 200) + "…"},
      {"unknown granularity is standard", "verbose", {"bash"}, "ok", "ok"},
      {"standard without text", "standard", {"bash"}, "", std::string(kNoTextOutput)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finalize(c.tools, c.text, mode_of(c.granularity)), c.reply);
  }
  // render leaves an empty reply empty; finalize is what puts kNoTextOutput in its place, as the
  // rows without text or tools to show expect.
  EXPECT_EQ(render({}, " ", ReplyMode::Standard), "");
}

TEST(ReplyTest, AToolCallIsSummarisedOnOneLine) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string summary;
  };
  // Each run of spaces, tabs and newlines becomes one space, and blank arguments leave the bare
  // tool name with no space after it. The limit of 160 is on the arguments alone: "write " with
  // 160 letters is 166 characters and stays whole.
  const Case cases[] = {
      {"bash", "ls\n  -la\t/tmp", "bash ls -la /tmp"},
      {"bash", "  \n", "bash"},
      {"write", repeat("a", 161), "write " + repeat("a", 160) + "…"},
      {"write", repeat("a", 160), "write " + repeat("a", 160)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(summarize(c.tool, c.arguments), c.summary);
  }
}

TEST(ReplyTest, OnlyTheEventsAChatNeedsAreRelayed) {
  struct Case {
    std::string name;
    Json payload;
    std::optional<Ev> event;
  };
  const auto same = [](const std::optional<Ev>& a, const std::optional<Ev>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // Must come before the branches below: they test only which alternative a holds, and std::get
    // on b throws if b holds another.
    if (a->index() != b->index()) return false;
    if (auto* t = std::get_if<ev::Text>(&*a)) return t->text == std::get<ev::Text>(*b).text;
    if (auto* t = std::get_if<ev::Tool>(&*a)) return t->name == std::get<ev::Tool>(*b).name;
    if (auto* t = std::get_if<ev::Approval>(&*a)) {
      const auto& o = std::get<ev::Approval>(*b);
      return t->call_id == o.call_id && t->summary == o.summary;
    }
    if (auto* t = std::get_if<ev::Error>(&*a)) return t->message == std::get<ev::Error>(*b).message;
    // Alternatives without a branch above, such as ev::Done, are equal by index alone. One that
    // carries fields needs its own branch, or differing values would pass as the same event.
    return true;
  };
  // A text of the wrong type or a tool call without a name is dropped, while an approval or an
  // error with an empty payload is still relayed, with fallback words. A cancelled turn gives
  // ev::Done just as a completed one does.
  const Case cases[] = {
      {"agent-text-delta", Json{{"text", "hi"}}, Ev{ev::Text{"hi"}}},
      {"agent-text-delta", Json{{"text", 3}}, std::nullopt},
      {"agent-tool-call-started", Json{{"name", "bash"}}, Ev{ev::Tool{"bash"}}},
      {"agent-tool-call-started", Json::object(), std::nullopt},
      {"agent-turn-complete", Json::object(), Ev{ev::Done{}}},
      {"agent-turn-cancelled", Json::object(), Ev{ev::Done{}}},
      {"agent-approval-needed",
       Json{{"call_id", "c1"}, {"tool_name", "bash"}, {"call", {{"arguments", "rm  -rf\nx"}}}},
       Ev{ev::Approval{"c1", "bash rm -rf x"}}},
      {"agent-approval-needed", Json::object(), Ev{ev::Approval{"", "工具"}}},
      {"agent-error", Json{{"message", "boom"}}, Ev{ev::Error{"boom"}}},
      {"agent-error", Json::object(), Ev{ev::Error{std::string(kUnknownError)}}},
      {"agent-started", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload.dump());
    EXPECT_TRUE(same(relay_event(c.name, c.payload), c.event));
  }
}

TEST(ReplyTest, AQrCodeIsAnSvgOfAtLeastTheMinimumSize) {
  auto svg = qr_svg("https://example.invalid/bind?code=ABCDEFGH");
  ASSERT_TRUE(svg) << svg.error().message;
  EXPECT_TRUE(svg->starts_with("<svg")) << svg->substr(0, 40);
  EXPECT_TRUE(svg->ends_with("</svg>"));
  EXPECT_NE(svg->find("fill=\"#000000\""), std::string::npos);
  EXPECT_NE(svg->find("fill=\"#ffffff\""), std::string::npos);
  // 7 is the length of the searched text, so this is the position of the first digit; std::stoi
  // stops at the closing quote.
  const auto width_at = svg->find("width=\"") + 7;
  EXPECT_GE(std::stoi(svg->substr(width_at)), kQrMinPixels);

  // Beyond the capacity of the largest code at level M.
  auto too_long = qr_svg(std::string(4000, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message.starts_with("二维码生成失败：")) << too_long.error().message;
}

}  // namespace
}  // namespace kelvane::bot
