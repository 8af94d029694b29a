#include "engine/capabilities/provider/reasoning.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/utf8.h"

namespace vintrel::provider {
namespace {

TEST(ReasoningPolicyTest, FollowsTheModelFamilies) {
  struct Case {
    const char* model;
    const char* base_url;
    ReasoningPolicy expected;
  };
  const Case cases[] = {
      {"deepseek-reasoner", "https://api.deepseek.com", ReasoningPolicy::NeverEcho},
      // The distilled reasoner counts as a reasoner before its qwen base counts.
      {"DeepSeek-R1-Distill-Qwen-32B", "https://api.example.com", ReasoningPolicy::NeverEcho},
      {"deepseek-v4-pro", "https://api.deepseek.com", ReasoningPolicy::AlwaysEcho},
      {"deepseek-flash", "https://api.deepseek.com", ReasoningPolicy::AlwaysEcho},
      {"deepseek-v3.2", "https://api.deepseek.com", ReasoningPolicy::NeverEcho},
      {"moonshot-v1-128k", "https://api.example.com", ReasoningPolicy::AlwaysEcho},
      {"kimi-k2", "https://api.example.com", ReasoningPolicy::AlwaysEcho},
      {"mimo-7b", "https://api.example.com", ReasoningPolicy::AlwaysEcho},
      {"llama-3.1-70b", "https://API.KIMI.example/v1", ReasoningPolicy::AlwaysEcho},
      {"some-model", "https://api.xiaomimimo.com/v1", ReasoningPolicy::AlwaysEcho},
      {"some-model", "https://api.kimi.com/coding/v1", ReasoningPolicy::AlwaysEcho},
      {"some-model", "https://user@mimo.example.com:8443/v1", ReasoningPolicy::AlwaysEcho},
      {"some-model", "https://mimosa.example.com/v1", ReasoningPolicy::NeverEcho},
      {"some-model", "https://akimi.example.com/v1", ReasoningPolicy::NeverEcho},
      {"some-model", "https://api.example.com/v1?tag=kimi", ReasoningPolicy::NeverEcho},
      {"qwen3-coder-480b", "https://api.example.com", ReasoningPolicy::EchoWhenPresent},
      {"GLM-4.6", "https://api.example.com", ReasoningPolicy::EchoWhenPresent},
      {"qwq-32b", "https://api.example.com", ReasoningPolicy::EchoWhenPresent},
      {"llama-3.1-70b", "https://api.example.com", ReasoningPolicy::NeverEcho},
      {"gpt-4o", "https://api.openai.com/v1", ReasoningPolicy::NeverEcho},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " at " + c.base_url);
    EXPECT_EQ(derive_reasoning_policy(c.model, c.base_url), c.expected);
  }
}

TEST(ReasoningPolicyTest, RecognisesDeepseekVersionFourAndLater) {
  struct Case {
    const char* model;
    bool expected;
  };
  const Case cases[] = {
      {"deepseek-v4", true},         {"deepseek-v4-pro", true},
      {"deepseek-v10", true},        {"vendor/deepseek-v5-chat", true},
      {"deepseek-flash-lite", true}, {"deepseek-v3", false},
      {"deepseek-v3.2-exp", false},  {"deepseek-v", false},
      {"deepseek-vx", false},        {"deepseek-v99999999999", false},  // beyond 32 bits
      {"deepseek-chat", false},      {"llama", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(is_deepseek_v4_family(c.model), c.expected);
  }
}

TEST(FindThinkTagTest, TellsTagsFromLookAlikes) {
  using Kind = ThinkTagMatch::Kind;
  struct Case {
    const char* name;
    std::string_view buffer;
    ThinkTag tag;
    ThinkTagMatch expected;
  };
  const Case cases[] = {
      {"plain tag", "<think>x", ThinkTag::Opening, {Kind::Found, 0, 7}},
      {"after text", "ab<think>", ThinkTag::Opening, {Kind::Found, 2, 9}},
      {"upper case", "<THINK>", ThinkTag::Opening, {Kind::Found, 0, 7}},
      {"name goes on with letters", "<thinking>", ThinkTag::Opening, {Kind::Found, 0, 10}},
      {"attributes", "<think mode=\"deep\">", ThinkTag::Opening, {Kind::Found, 0, 19}},
      {"slash after the name", "<think/>", ThinkTag::Opening, {}},
      {"digit after the name", "<think2>", ThinkTag::Opening, {}},
      {"a later real tag counts", "<think/><think>", ThinkTag::Opening, {Kind::Found, 8, 15}},
      {"beginning of a name", "a <thi", ThinkTag::Opening, {Kind::Partial, 2, 0}},
      {"lone bracket", "<", ThinkTag::Opening, {Kind::Partial, 0, 0}},
      {"name without its end", "<think mode", ThinkTag::Opening, {Kind::Partial, 0, 0}},
      {"other tag", "<b>bold</b>", ThinkTag::Opening, {}},
      {"closing tag", "r</think>a", ThinkTag::Closing, {Kind::Found, 1, 9}},
      {"closing with a space", "</think >", ThinkTag::Closing, {Kind::Found, 0, 9}},
      {"closing is no opening", "</think>", ThinkTag::Opening, {}},
      {"opening is no closing", "<think>", ThinkTag::Closing, {}},
      {"closing still arriving", "r</thi", ThinkTag::Closing, {Kind::Partial, 1, 0}},
      {"no bracket", "text", ThinkTag::Closing, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_think_tag(c.buffer, c.tag), c.expected);
  }
}

// Feeds `text` in pieces of `piece` bytes and flushes; every piece given out must be whole UTF-8.
SplitText split_in_pieces(std::string_view text, std::size_t piece) {
  ThinkTagSplitter splitter;
  SplitText total;
  const auto add = [&](const SplitText& out) {
    EXPECT_TRUE(utf8::is_valid(out.visible)) << out.visible;
    EXPECT_TRUE(utf8::is_valid(out.reasoning)) << out.reasoning;
    total.visible += out.visible;
    total.reasoning += out.reasoning;
  };
  for (std::size_t at = 0; at < text.size(); at += piece)
    add(splitter.feed(text.substr(at, piece)));
  add(splitter.flush());
  return total;
}

TEST(ThinkTagSplitterTest, GivesTheSameSplitWhateverThePieces) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view visible;
    std::string_view reasoning;
  };
  const Case cases[] = {
      {"block then answer", "<think>plan the fix</think>The fix.", "The fix.", "plan the fix"},
      {"white space before the block", " \n<think>r</think>\n\nanswer", " \n\n\nanswer", "r"},
      {"non-breaking space before the block", "\xC2\xA0<think>r</think>a",
       "\xC2\xA0"
       "a",
       "r"},
      {"upper-case tags", "<THINK>r</THINK>a", "a", "r"},
      {"thinking tags", "<thinking>r</thinking>a", "a", "r"},
      {"tags with attributes", "<think mode=\"x\">r</think >a", "a", "r"},
      {"two blocks", "<think>a</think> <think>b</think>c", " c", "ab"},
      {"a bracket inside the block", "<think>a<b</think>c", "c", "a<b"},
      {"text first turns tags off", "Hello <think>x</think>", "Hello <think>x</think>", ""},
      {"text after the block turns tags off", "<think>r</think>ok <think>x</think>",
       "ok <think>x</think>", "r"},
      {"no closing tag", "  <think>still thinking", "  ", "still thinking"},
      {"cut-off opening tag", "<thi", "<thi", ""},
      {"closing tag cut off by the end", "<think>plan</thi", "", "plan"},
      {"closing name without its bracket at the end", "<think>plan</THINK", "", "plan"},
      {"a bracket at the end of the reasoning", "<think>a <", "", "a <"},
      {"slash after the name is text", "<think/>a", "<think/>a", ""},
      {"multi-byte text", "<think>思考 ü</think>答案 😀", "答案 😀", "思考 ü"},
      {"no tags at all", "just text", "just text", ""},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece :
         {c.text.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const SplitText out = split_in_pieces(c.text, piece);
      EXPECT_EQ(out.visible, c.visible);
      EXPECT_EQ(out.reasoning, c.reasoning);
    }
  }
}

TEST(ThinkTagSplitterTest, ReleasesLongReasoningAsItArrives) {
  ThinkTagSplitter splitter;
  EXPECT_EQ(splitter.feed("<think>"), SplitText{});
  std::string reasoning;
  for (int i = 0; i < 70; ++i) {
    const SplitText out = splitter.feed(std::string(1000, 'r'));
    EXPECT_EQ(out.visible, "");
    EXPECT_EQ(out.reasoning.size(), 1000u);
    reasoning += out.reasoning;
  }
  EXPECT_EQ(splitter.flush(), SplitText{});
  EXPECT_EQ(reasoning, std::string(70000, 'r'));
}

TEST(ThinkTagSplitterTest, LongTextEndingInABracketStaysText) {
  ThinkTagSplitter splitter;
  SplitText total;
  const SplitText first = splitter.feed(std::string(70000, 'a') + "<");
  total.visible += first.visible;
  const SplitText second = splitter.feed("think>x</think>");
  total.visible += second.visible;
  total.reasoning += first.reasoning + second.reasoning;
  total.visible += splitter.flush().visible;
  EXPECT_EQ(total.visible, std::string(70000, 'a') + "<think>x</think>");
  EXPECT_EQ(total.reasoning, "");
}

TEST(ThinkTagSplitterTest, GivesUpWaitingForATagBeyondTheBufferLimit) {
  ThinkTagSplitter splitter;
  EXPECT_EQ(splitter.feed(" <think"), SplitText{.visible = " "});
  // A tag whose ">" never comes: the buffer fills up and is released as text.
  const std::string tail(ThinkTagSplitter::kMaxBufferBytes, 'x');
  const SplitText out = splitter.feed(tail);
  EXPECT_EQ(out.visible, "<think" + tail);
  EXPECT_EQ(out.reasoning, "");
  // Tag detection is off from now on.
  EXPECT_EQ(splitter.feed("<think>y</think>"), SplitText{.visible = "<think>y</think>"});
}

TEST(ThinkTagSplitterTest, GivesUpWaitingForAClosingTagBeyondTheBufferLimit) {
  ThinkTagSplitter splitter;
  EXPECT_EQ(splitter.feed("<think>r</think"), SplitText{.reasoning = "r"});
  // A closing tag whose ">" does not come: held while the buffer is within the limit...
  const std::string filler(ThinkTagSplitter::kMaxBufferBytes - std::string("</think").size(), 'x');
  EXPECT_EQ(splitter.feed(filler), SplitText{});
  // ...and released as reasoning one byte beyond it.
  EXPECT_EQ(splitter.feed("y"), SplitText{.reasoning = "</think" + filler + "y"});
  // The block is still open: a real closing tag ends it, and the answer after it is text.
  EXPECT_EQ(splitter.feed("more</think>answer"),
            (SplitText{.visible = "answer", .reasoning = "more"}));
  EXPECT_EQ(splitter.flush(), SplitText{});
}

}  // namespace
}  // namespace vintrel::provider
