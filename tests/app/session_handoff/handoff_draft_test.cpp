/*
 * Checks how a model's answer becomes a handoff draft, from single protocol lines up to the whole
 * exchange with the model. The first tests call the parser and the number check directly, with
 * tables of answers and expected issues. The DraftGeneration tests queue scripted replies in a
 * provider, run generate_handoff_draft, then compare the draft or error and the requests the
 * provider recorded. Replies must be queued before the call, one for each request expected. The
 * expected strings, Chinese punctuation included, are compared exactly, so a change of wording in
 * the code has to be made here too.
 */
#include "app/session_handoff/handoff_draft.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/scoped_locale.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::session_handoff {
namespace {

using testing::ScriptedProvider;
using testing::ScriptedReply;
using vintrel::kernel::Role;
using vintrel::kernel::StreamEvent;

// A malformed line costs that line and not the answer: parsing succeeds and the loss is told in
// issues. The draft's positional fields are objective, decisions, loops, drifts and unknowns.
TEST(HandoffDraft, ParsesTheLineProtocol) {
  struct Case {
    std::string_view name;
    std::string answer;
    HandoffDraft draft;
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      {"an objective and a loop",
       "OBJECTIVE: 修复登录\nLOOP: high|推送分支",
       {"修复登录", {}, {{"high", "推送分支"}}, {}, {}},
       {}},
      {"malformed loops, one spaced loop",
       "OBJECTIVE: x\nLOOP: high|a|b\nLOOP: |x\nLOOP: high\nLOOP:  high | 推送 ",
       {"x", {}, {{"high", "推送"}}, {}, {}},
       {"第 2 行LOOP 字段不完整（应为 优先级|内容），已丢弃",
        "第 3 行LOOP 字段不完整（应为 优先级|内容），已丢弃",
        "第 4 行LOOP 字段不完整（应为 优先级|内容），已丢弃"}},
      {"every kind, the later objective winning, CRLF lines",
       "OBJECTIVE: first\r\nDECISION: 用 sqlite\r\nDRIFT: 测试未跑\r\nUNKNOWN: 是否合入\r\n"
       "OBJECTIVE:  second \r\n",
       {"second", {"用 sqlite"}, {}, {"测试未跑"}, {"是否合入"}},
       {}},
      {"empty contents",
       "OBJECTIVE: o\nDECISION:\nDRIFT:  \nUNKNOWN:\u3000",
       {"o", {}, {}, {}, {}},
       {"第 2 行DECISION 内容为空，已丢弃", "第 3 行DRIFT 内容为空，已丢弃",
        "第 4 行UNKNOWN 内容为空，已丢弃"}},
      {"a code fence and blank lines counting",
       "```\nOBJECTIVE: o\n\nSummary\n```",
       {"o", {}, {}, {}, {}},
       {"第 1 行无法识别，已丢弃", "第 4 行无法识别，已丢弃", "第 5 行无法识别，已丢弃"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_handoff_lines(c.answer);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->draft, c.draft);
    EXPECT_EQ(parsed->issues, c.issues);
  }
}

TEST(HandoffDraft, AnAnswerWithoutAnObjectiveIsRefused) {
  // The label must open the line in capitals with an ASCII colon right behind it. A list dash, a
  // full-width colon or a space before the colon makes the line unknown, and an objective with
  // nothing after the colon counts as absent.
  const std::string_view answers[] = {"objective: x",  "- OBJECTIVE: x", "OBJECTIVE：x",
                                      "OBJECTIVE : x", "OBJECTIVE:",     "",
                                      "DECISION: d"};
  for (const std::string_view answer : answers) {
    SCOPED_TRACE(answer);
    auto parsed = parse_handoff_lines(answer);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "判读输出缺少 OBJECTIVE 行");
  }
}

// The check compares whole runs of digits in the draft with the runs in the facts and returns one
// issue for each run not found. An empty list means that the draft passes.
TEST(HandoffDraft, NumbersMustOccurInTheFacts) {
  struct Case {
    std::string_view name;
    HandoffDraft draft;
    std::string facts;
    std::vector<std::string> issues;
  };
  // Facts of "PR 12" do not cover 123, as a shared prefix is not a match. 2.0.1 splits into 2, 0
  // and 1, and "v2 0" lacks the 1. Commas between digits are dropped on both sides, so 1,234 and
  // 12,34 both read as 1234. The repeated 7 is reported twice, while the 6 under unknowns passes
  // because the facts hold it.
  const Case cases[] = {
      {"an invented PR number",
       {"o", {"合入 PR 123"}, {}, {}, {}},
       "PR 12",
       {"DECISION 含事实清单之外的数字：123"}},
      {"a version as three runs",
       {"升级到 2.0.1", {}, {}, {}, {}},
       "v2 0",
       {"OBJECTIVE 含事实清单之外的数字：1"}},
      {"thousands separators on both sides",
       {"o", {}, {{"high", "处理 1,234 行"}}, {}, {}},
       "共 12,34 行",
       {}},
      {"a repeated run, every label",
       {"7 and 7", {}, {{"p9", "x"}}, {"8"}, {"6"}},
       "6",
       {"OBJECTIVE 含事实清单之外的数字：7", "OBJECTIVE 含事实清单之外的数字：7",
        "LOOP(priority) 含事实清单之外的数字：9", "DRIFT 含事实清单之外的数字：8"}},
      {"full-width digits are not digits", {"第１步", {}, {}, {}, {}}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_handoff_draft(c.draft, c.facts), c.issues);
  }
}

// Common inventory and inputs for the generation tests. Their numbers decide which answers pass:
// 42 and 17 occur in them, whereas 5, 6, 7 and 99 do not and serve the tests as invented numbers.
// Changing a value here can therefore turn a refused answer into an accepted one.
class DraftGeneration : public ::testing::Test {
 protected:
  DraftGeneration() {
    inventory_.session_id = "s1";
    inventory_.source_path = "/h/s1.jsonl";
    inventory_.tool = "claude";
    inventory_.vendor = "anthropic";
    inventory_.state.last_prompt = "请推送 PR 42";
    // This line count is printed in the facts, which is what lets an answer mention 17.
    inventory_.main_wire.lines = 17;
    inputs_.prompt_digest = "1. 修复登录\n2. 请推送 PR 42\n";
    inputs_.evidence = "command: git push\n";
    inputs_.tail_reply = "已推送";
  }

  // Queues one complete reply, text and end marker, for one model call. Two calls of this helper
  // script a first attempt and its retry, in that order.
  void answer(std::string text) {
    provider_->push(
        ScriptedReply::events({StreamEvent::TextDelta{std::move(text)}, StreamEvent::Done{}}));
  }

  // Message 0 is the system prompt and message 1 the user's, so this reads the text sent with the
  // given request, counted from 0.
  std::string user_prompt(std::size_t request) const {
    return provider_->requests().at(request).messages.at(1).text;
  }

  SourceInventory inventory_;
  HandoffInputs inputs_;
  // Tests that loop over cases replace this provider for each one, so that neither unused replies
  // nor the request count carry over.
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
};

TEST_F(DraftGeneration, AValidAnswerIsTheDraft) {
  // The answer comes in two text pieces after a reasoning piece. The pieces must be joined before
  // parsing, and the reasoning must reach neither the draft nor the observer's text callback.
  provider_->push(ScriptedReply::events(
      {StreamEvent::ReasoningDelta{"想"}, StreamEvent::TextDelta{"OBJECTIVE: 推送 PR 42\n"},
       StreamEvent::TextDelta{"LOOP: high|确认 17 行"}, StreamEvent::Done{}}));
  std::vector<std::string> chunks;
  int retries = 0;
  // The first callback runs when a retry starts, the second for each piece of answer text.
  const DraftObserver observer{[&] { ++retries; },
                               [&](std::string_view text) {
                                 chunks.emplace_back(text);
                               }};
  auto draft = generate_handoff_draft(provider_, inventory_, inputs_, &observer);
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(*draft, (HandoffDraft{"推送 PR 42", {}, {{"high", "确认 17 行"}}, {}, {}}));
  EXPECT_EQ(chunks, (std::vector<std::string>{"OBJECTIVE: 推送 PR 42\n", "LOOP: high|确认 17 行"}));
  EXPECT_EQ(retries, 0);

  ASSERT_EQ(provider_->request_count(), 1u);
  const testing::ProviderRequest request = provider_->requests()[0];
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, Role::System);
  EXPECT_EQ(request.messages[0].text, handoff_system_prompt());
  EXPECT_EQ(request.messages[1].role, Role::User);
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.options.max_output_tokens, 8000u);
  EXPECT_FALSE(request.options.temperature.has_value());
  // The prompt is compared in full, so headings, blank lines and the order of sections are all
  // fixed: facts, prompt digest, evidence, last prompt, last reply, closing instruction.
  EXPECT_EQ(
      request.messages[1].text,
      "确定性事实清单：\n\n" + facts_for_prompt(inventory_) +
          "\n\n用户 prompt 摘要（按时间先后排列）：\n\n1. 修复登录\n2. 请推送 PR 42\n"
          "\n\n会话证据摘要（近期优先；assistant=会话主张，command/tool-result/file=本地证据）："
          "\n\ncommand: git push\n"
          "\n会话最后一条 prompt（会话停止位置锚点）：\n\n请推送 PR 42\n"
          "\n会话最后的助手回应（判断锚点是否已被回应；空 = 会话可能中断未回应）：\n\n已推送\n"
          "\n请按系统要求逐行输出条目。");
}

TEST_F(DraftGeneration, InventedNumbersAreRefusedAndRetriedOnce) {
  // 99 occurs nowhere in the fixture and is refused; 42 stands in the last prompt and the digest,
  // so the second answer passes.
  answer("OBJECTIVE: 合入 PR 99");
  answer("OBJECTIVE: 合入 PR 42");
  int retries = 0;
  // The text callback is left empty, so generation has to work with an observer that only counts
  // retries.
  const DraftObserver observer{[&] { ++retries; }, {}};
  auto draft = generate_handoff_draft(provider_, inventory_, inputs_, &observer);
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->objective, "合入 PR 42");
  EXPECT_EQ(retries, 1);
  ASSERT_EQ(provider_->request_count(), 2u);
  // The complaint belongs to the retry alone. The second prompt keeps the usual closing
  // instruction and adds the issues of the first answer after it, so the model learns which number
  // to correct.
  EXPECT_FALSE(user_prompt(0).ends_with("请修正后重新按行格式输出全部条目。"));
  EXPECT_TRUE(user_prompt(1).ends_with(
      "请按系统要求逐行输出条目。\n\n注意：上一次输出未通过本地校验（OBJECTIVE "
      "含事实清单之外的数字：99）。请修正后重新按行格式输出全部条目。"));
}

TEST_F(DraftGeneration, TwoFailuresAreReported) {
  struct Case {
    std::string_view name;
    std::string first;
    std::string second;
    std::string error;
  };
  // The error describes the second answer, not the first. Two issues in it are joined with a
  // semicolon, as with 6 and 7. An answer without an objective is retried just like one with
  // invented numbers, but as the second failure it gives the parser's message alone, without the
  // "twice" wording.
  const Case cases[] = {
      {"invented numbers twice", "OBJECTIVE: 5", "OBJECTIVE: 6 and 7",
       "判读输出两次未通过本地校验（OBJECTIVE 含事实清单之外的数字：6;OBJECTIVE "
       "含事实清单之外的数字：7）"},
      {"numbers, then no objective", "OBJECTIVE: 5", "DECISION: d", "判读输出缺少 OBJECTIVE 行"},
      {"no objective, then numbers", "hello", "OBJECTIVE: 5",
       "判读输出两次未通过本地校验（OBJECTIVE 含事实清单之外的数字：5）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_shared<ScriptedProvider>();
    answer(c.first);
    answer(c.second);
    auto draft = generate_handoff_draft(provider_, inventory_, inputs_);
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error(), c.error);
    EXPECT_EQ(provider_->request_count(), 2u);
  }
}

TEST_F(DraftGeneration, TheUserReadsWhyInTheInterfaceLanguageAndTheModelInChinese) {
  // Switches the interface language while this object is in scope, which covers the last part of
  // the test too, where the prompt must still be Chinese.
  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  struct Case {
    std::string_view name;
    std::vector<ScriptedReply> replies;
    std::string error;
  };
  // The replies are appended after each case is built, and the loop below takes the cases by
  // non-const reference, so that every reply can be moved into the provider. A braced list of
  // replies would copy them.
  std::vector<Case> cases;
  cases.push_back({"invented numbers twice", {}, ""});
  cases.back().replies.push_back(ScriptedReply::text("OBJECTIVE: 5"));
  cases.back().replies.push_back(ScriptedReply::text("OBJECTIVE: 6"));
  cases.back().error = "The model's handover failed the local check twice (OBJECTIVE holds a "
                       "number that is not in the facts: 6)";
  cases.push_back({"no objective twice", {}, "The model's handover has no OBJECTIVE line"});
  cases.back().replies.push_back(ScriptedReply::text("DECISION: d"));
  cases.back().replies.push_back(ScriptedReply::text("DECISION: d"));
  cases.push_back({"nothing at all",
                   {},
                   "The model returned nothing (its quota may be used up or it failed; try "
                   "again later)"});
  // Whitespace alone counts as no answer. One reply is enough here because this failure ends the
  // generation without a second call.
  cases.back().replies.push_back(
      ScriptedReply::events({StreamEvent::TextDelta{"  \n"}, StreamEvent::Done{}}));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_shared<ScriptedProvider>();
    for (ScriptedReply& reply : c.replies) provider_->push(std::move(reply));
    auto draft = generate_handoff_draft(provider_, inventory_, inputs_);
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error(), c.error);
  }
  // The retry's prompt is the model's, in Chinese whatever the page's language.
  provider_ = std::make_shared<ScriptedProvider>();
  answer("OBJECTIVE: 合入 PR 99");
  answer("OBJECTIVE: 合入 PR 42");
  ASSERT_TRUE(generate_handoff_draft(provider_, inventory_, inputs_));
  EXPECT_TRUE(
      user_prompt(1).ends_with("注意：上一次输出未通过本地校验（OBJECTIVE "
                               "含事实清单之外的数字：99）。请修正后重新按行格式输出全部条目。"));
}

// A retry is meant for an answer that fails the local checks. When the call itself fails or brings
// no text, the error is returned at once, and the requests column proves that no further call was
// made.
TEST_F(DraftGeneration, AFailedModelCallIsNotRetried) {
  struct Case {
    std::string_view name;
    std::vector<ScriptedReply> replies;
    std::string error;
    std::size_t requests;
  };
  std::vector<Case> cases;
  cases.push_back({"the stream does not open", {}, "", 1});
  cases.back().replies.push_back(ScriptedReply::fail({.message = "HTTP 500"}));
  cases.back().error = "HTTP 500";
  cases.push_back({"only reasoning",
                   {},
                   "模型只返回了思考内容（reasoning）未返回正文（可能 thinking 未禁用或 max_tokens "
                   "被思考烧光）",
                   1});
  // Reasoning without any text has its own message, distinct from that of an answer with nothing
  // in it.
  cases.back().replies.push_back(
      ScriptedReply::events({StreamEvent::ReasoningDelta{"嗯"}, StreamEvent::Done{}}));
  cases.push_back(
      {"nothing at all", {}, "模型未返回内容（可能是配额耗尽或模型异常，请稍后重试）", 1});
  cases.back().replies.push_back(
      ScriptedReply::events({StreamEvent::TextDelta{"  \n"}, StreamEvent::Done{}}));
  // The first answer arrives but has no objective, so a second request is made. Its failure is
  // then returned as it is, which makes two requests.
  cases.push_back({"the second call fails", {}, "HTTP 429", 2});
  cases.back().replies.push_back(ScriptedReply::text("DECISION: d"));
  cases.back().replies.push_back(ScriptedReply::fail({.message = "HTTP 429"}));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_shared<ScriptedProvider>();
    for (ScriptedReply& reply : c.replies) provider_->push(std::move(reply));
    auto draft = generate_handoff_draft(provider_, inventory_, inputs_);
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error(), c.error);
    EXPECT_EQ(provider_->request_count(), c.requests);
  }
}

TEST_F(DraftGeneration, AnErrorInsideTheStreamKeepsTheTextSoFar) {
  // An error event does not end the reading: the text before and after it is joined, 修复 and 登录
  // giving 修复登录. The joined answer then goes through the normal parsing, and with a readable
  // objective it is accepted although the stream reported an error and no Done event came.
  provider_->push(ScriptedReply::events({StreamEvent::TextDelta{"OBJECTIVE: 修复"},
                                         StreamEvent::Error{{.message = "reset"}},
                                         StreamEvent::TextDelta{"登录"}}));
  auto draft = generate_handoff_draft(provider_, inventory_, inputs_);
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->objective, "修复登录");
}

TEST_F(DraftGeneration, CredentialLinesNeverReachTheModel) {
  // Each input that feeds the prompt gets a line with a credential: title, last prompt, digest,
  // last reply and subagent digest. Most also hold a harmless line, to show that the rest of the
  // text stays.
  inventory_.state.title = "deploy with password hunter2";
  inventory_.state.last_prompt = "set API_KEY=sk-1\n然后推送";
  inputs_.prompt_digest = "1. my secret is 77\n2. 修复\n";
  inputs_.tail_reply = "Authorization: Bearer abc\n完成";
  inputs_.subagent_digests = {{"helper", "行数：3\n用户 prompt 摘要：\n1. access_token=zz\n"}};
  answer("OBJECTIVE: 修复");
  ASSERT_TRUE(generate_handoff_draft(provider_, inventory_, inputs_));
  const std::string prompt = user_prompt(0);
  // The search covers the entire prompt, so these short values must not occur in it for another
  // reason. A line count of 77 in the fixture, for example, would fail the test.
  for (const std::string_view secret : {"hunter2", "sk-1", "77", "abc", "zz"}) {
    EXPECT_EQ(prompt.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(prompt.find("然后推送"), std::string::npos);
  EXPECT_NE(prompt.find("从属 agent:helper"), std::string::npos);
  EXPECT_NE(prompt.find("完成"), std::string::npos);
}

// Blank means empty or whitespace only. A blank last prompt removes its whole section, while blank
// evidence and a blank last reply keep their headings and show （空） below them.
TEST_F(DraftGeneration, BlankInputsStandAsEmpty) {
  inventory_.state.last_prompt = "   ";
  inputs_.evidence = " \n ";
  inputs_.tail_reply = "";
  const DraftInputs shown = draft_inputs(inventory_, inputs_);
  const std::string prompt = handoff_user_prompt(shown, std::nullopt);
  EXPECT_EQ(prompt.find("会话最后一条 prompt"), std::string::npos);
  EXPECT_NE(prompt.find("本地证据）：\n\n（空）\n"), std::string::npos);
  EXPECT_NE(prompt.find("空 = 会话可能中断未回应）：\n\n（空）\n"), std::string::npos);
  // The text used for checking numbers keeps the blanks as they are: after the digest come a
  // newline, the evidence " \n ", a newline, the three spaces of the last prompt, a newline and
  // the empty reply.
  EXPECT_EQ(draft_fact_text(shown),
            facts_for_prompt(inventory_) + "\n" + inputs_.prompt_digest + "\n \n \n   \n");
  // The system prompt still explains the last-prompt section, although this user prompt has none.
  EXPECT_NE(handoff_system_prompt().find("「会话最后一条 prompt」是会话停止位置的锚点"),
            std::string::npos);
}

TEST(HandoffSystemPrompt, HasItsThirtyTwoLines) {
  const std::string prompt = handoff_system_prompt();
  // 31 line breaks make 32 lines because the last line ends without one.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 31);
  EXPECT_TRUE(prompt.starts_with("你在为一个 coding agent 会话生成「接力包」的语义层,"));
  EXPECT_TRUE(prompt.ends_with("- 不要输出任何其他文字(不要标题、不要解释、不要代码块)。"));
}

}  // namespace
}  // namespace kelvane::session_handoff
