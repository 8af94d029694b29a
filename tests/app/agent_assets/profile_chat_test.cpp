// The profile's model conversation: the model choice and its notes, the two messages, and the
// attempts against a scripted provider with the pauses on the manual clock.
#include "app/agent_assets/profile_chat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/kernel/message.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/text.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::agent_assets {
namespace {

using testing::ScriptedProvider;
using testing::ScriptedReply;
using vintrel::kernel::StreamEvent;
using namespace std::chrono_literals;

// The table pins the order of the decisions: without a default the free model is taken even at 100
// percent, without the free model the default is taken silently, and only with both does the quota
// count. The note is set just when the default replaces the free model.
TEST(ProfileChat, TheFreeModelIsChosenWhileItsQuotaLasts) {
  using Windows = std::optional<std::vector<QuotaWindow>>;
  const std::vector<std::string> with_free = {"glm-5", "deepseek-v4-flash"};
  struct Case {
    std::string_view name;
    std::vector<std::string> available;
    std::optional<std::string> default_model;
    Windows windows;
    std::optional<ProfileModelChoice> expected;
  };
  // A watched window is full from 95 percent: 94.9 in the five-hour window passes, 95.0 in the
  // weekly one does not, and the note names the weekly one. An empty optional means the quota is
  // unknown, which also falls back to the default.
  const Case cases[] = {
      {"nothing at all", {}, std::nullopt, std::nullopt, std::nullopt},
      {"no free model: the default", {"glm-5"}, "glm-5", std::nullopt,
       ProfileModelChoice{"glm-5", std::nullopt}},
      {"the free model and no default, whatever the quota", with_free, std::nullopt,
       Windows{{{"5_hour", 100.0}}}, ProfileModelChoice{"deepseek-v4-flash", std::nullopt}},
      {"the quota unknown", with_free, "glm-5", std::nullopt,
       ProfileModelChoice{"glm-5", "免费档配额查询不可用，已改用默认模型 glm-5"}},
      {"a full weekly window after a nearly full one", with_free, "glm-5",
       Windows{{{"5_hour", 94.9}, {"1_week", 95.0}}},
       ProfileModelChoice{"glm-5", "免费档1 周窗口配额已满（已用 95%），已改用默认模型 glm-5"}},
      {"the percentage rounded", with_free, "glm-5", Windows{{{"5_hour", 99.6}}},
       ProfileModelChoice{"glm-5", "免费档5 小时窗口配额已满（已用 100%），已改用默认模型 glm-5"}},
      {"windows of other codes are not watched", with_free, "glm-5",
       Windows{{{"1_month", 100.0}}}, ProfileModelChoice{"deepseek-v4-flash", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_profile_model(c.available, c.default_model, c.windows), c.expected);
  }
}

TEST(ProfileChat, TheUserMessageHoldsTheFactsProjectsAndPreference) {
  const std::vector<Fact> facts = {{"overview.tools", "本机共安装 1 款 agent 工具：甲。"},
                                   {"claude.sessions", "共 3 个会话。"}};
  // Each fact is one line, id and text split by a full-width bar, with no line feed after the
  // last.
  EXPECT_EQ(facts_digest_for_prompt(facts),
            "overview.tools｜本机共安装 1 款 agent 工具：甲。\nclaude.sessions｜共 3 个会话。");
  const AgentAssetsSnapshot snapshot;
  struct Case {
    std::string_view name;
    std::vector<std::string> projects;
    std::optional<std::string> preference;
    std::optional<std::string> feedback;
    std::string message;
  };
  // The full-width space U+3000 counts as white space, so the blank preference is left out; a
  // preference with text keeps its outer spaces. Feedback goes after the closing request and ends
  // the message.
  const Case cases[] = {
      {"facts only, a blank preference", {}, " \u3000", std::nullopt,
       "事实清单：\n\nD\n\n请按系统要求逐行输出条目。"},
      {"projects, an untrimmed preference and feedback", {"/p/a", "b"}, " 先测后写 ", "信号 1 错",
       "事实清单：\n\nD\n"
       "\n请给以下项目逐个打 TAG（项目名从清单中逐字照抄，不要自造或缩写）：\n- /p/a\n- b\n"
       "\n用户自述协作偏好（个人输入，非普适原则）： 先测后写 \n"
       "\n请按系统要求逐行输出条目。"
       "\n\n注意：上一次输出未通过本地校验（信号 1 错）。请修正后重新按行格式输出全部条目。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileInputs inputs{"D", c.projects, c.preference, &snapshot};
    EXPECT_EQ(profile_user_message(inputs, c.feedback), c.message);
  }
  const std::string system = profile_system_prompt();
  EXPECT_TRUE(system.starts_with("你是 Kelvane 的本地使用画像分析器。"));
  EXPECT_TRUE(system.ends_with("- ev: 后的 id 必须逐字来自事实清单的 id（「｜」左侧部分）。"));
  // The prompt does not end in a line feed, so 21 of them make 22 lines.
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 21);
}

ScriptedReply says(std::string text) {
  return ScriptedReply::events({StreamEvent::TextDelta{std::move(text)}, StreamEvent::Done{}});
}

// The stream ends properly but holds no answer text, which profile_chat reports with
// kEmptyReplyText and not as a malformed reply.
ScriptedReply only_reasoning() {
  return ScriptedReply::events({StreamEvent::ReasoningDelta{"想一想"}, StreamEvent::Done{}});
}

// The fact and the project agree on 7 sessions, so a signal with 7 is accepted and one with 8 is
// refused. The project's key is its full path, which the short name kelvane in a tag has to
// resolve to.
AgentAssetsSnapshot sample_snapshot() {
  AgentAssetsSnapshot snapshot;
  ToolAssets tool;
  tool.tool = "claude";
  tool.usage.projects = {{"/home/u/kelvane", "kelvane", "/home/u/kelvane", 7}};
  snapshot.tools = {tool};
  snapshot.facts = {{"claude.sessions", "Claude Code 共 7 个会话。"}};
  return snapshot;
}

constexpr std::string_view kValidReply =
    "POSITIONING: 一位以 kelvane 为主的开发者\nTAG: kelvane | 开发\nSIGNAL: 共 7 个会话";
// The tag's kelvane comes out as the full path, and the 7 sessions beside it are taken from the
// snapshot, not from the TAG line.
constexpr std::string_view kValidMarkdown =
    "## 画像定位\n\n一位以 kelvane 为主的开发者\n"
    "\n## 领域分布（按项目标签聚合）\n\n- **开发**：1 个项目、7 个会话（/home/u/kelvane）\n"
    "\n## 信号\n\n- 共 7 个会话\n";
// Ends at the opening bracket so a test can append the expected reason; a message without it
// carries no feedback.
constexpr std::string_view kFeedbackMark = "注意：上一次输出未通过本地校验（";

// Holds its own copies, so the checks can run after converse has destroyed its provider.
struct Conversation {
  vintrel::Result<ProfileMarkdown, std::string> result = ProfileMarkdown{};
  std::vector<testing::ProviderRequest> requests;
};

// Runs the conversation on a worker and moves the manual clock through each pause once the
// worker waits on it: 1.5 s before the second attempt, 3 s before the third.
Conversation converse(std::vector<ScriptedReply> replies) {
  ScriptedProvider provider;
  for (ScriptedReply& reply : replies) provider.push(std::move(reply));
  const AgentAssetsSnapshot snapshot = sample_snapshot();
  const ProfileInputs inputs{facts_digest_for_prompt(snapshot.facts), {"/home/u/kelvane"},
                             std::nullopt, &snapshot};
  vintrel::ManualClock clock;
  Conversation out;
  // The worker uses provider, inputs, clock and out by reference; declared last, it is joined
  // before they go away.
  std::jthread worker([&] {
    out.result = profile_chat(provider, inputs, clock, vintrel::CancellationToken::never());
  });
  // There is one pause fewer than replies: one reply needs none, three need two. Moving the
  // replies out left the vector's size unchanged.
  for (std::size_t attempt = 1; attempt < replies.size(); ++attempt) {
    if (!provider.wait_for_requests(attempt)) break;
    // Time moved before the worker sleeps would not count towards its pause, and the worker would
    // then wait for time that never comes.
    clock.wait_for_sleepers(1);
    const auto pause = static_cast<int>(attempt) * kProfileRetryStep;
    // Stopping 1 ms short checks the lower bound: for the first pause of 1500 ms the clock moves
    // 1499 ms, no new request may have been sent, and the last millisecond releases the worker.
    clock.advance(pause - 1ms);
    EXPECT_EQ(provider.request_count(), attempt) << "the pause was shorter than " << pause.count();
    clock.advance(1ms);
  }
  // The worker writes out.result and adds to the requests, so both are read only after it ends.
  worker.join();
  out.requests = provider.requests();
  return out;
}

// Message 0 is the system prompt and message 1 the user's; at() throws if the request has fewer.
std::string user_text(const testing::ProviderRequest& request) {
  return request.messages.at(1).text;
}

TEST(ProfileChat, AcceptedRepliesAreRenderedAndFailedOnesAskedAgain) {
  const std::string failed_three_times = "画像生成 3 次尝试未成功（{}）";
  struct Case {
    std::string_view name;
    std::vector<std::string> replies;  // "" is a reply of reasoning alone, "!" a failed open
    vintrel::Result<ProfileMarkdown, std::string> expected;
    std::vector<std::optional<std::string>> feedback;  // per request, in its user message
  };
  // feedback[i] is what request i says about the reply before it, so the first entry is empty.
  // Several errors are joined by a full-width semicolon. When an unreadable reply is followed by a
  // failed open, the third request carries no feedback: the old reason is not repeated.
  const std::vector<Case> cases = {
      {"valid at once", {std::string(kValidReply)}, ProfileMarkdown{std::string(kValidMarkdown)}, {std::nullopt}},
      {"a short name renders under the full project",
       {"TAG: kelvane | 开发\nOBS: 引用 | restatement | ev:unknown.fact"},
       ProfileMarkdown{"\n## 领域分布（按项目标签聚合）\n\n- **开发**：1 个项目、7 个会话（/home/u/"
                       "kelvane）\n\n## 观察\n\n- 引用\n"},
       {std::nullopt}},
      {"a contradicting signal, then a valid reply",
       {"SIGNAL: 共 8 个会话", std::string(kValidReply)},
       ProfileMarkdown{std::string(kValidMarkdown)},
       {std::nullopt, "信号 1 出现数字「8」（信号数字必须逐字来自事实清单）"}},
      {"a banned word and an unknown project, both named",
       {"POSITIONING: 常委派任务\nTAG: web | 开发", std::string(kValidReply)},
       ProfileMarkdown{std::string(kValidMarkdown)},
       {std::nullopt,
        "画像定位 出现禁用措辞「委派」（subagent/worker 统一用「从属 agent」表述）；"
        "标签指向不存在的项目「web」（须为事实清单中的项目标识或其唯一短名）"}},
      {"a failed open clears the feedback",
       {"无法解析的回答", "!", std::string(kValidReply)},
       ProfileMarkdown{std::string(kValidMarkdown)},
       {std::nullopt, "画像行协议解析失败：没有任何完整条目", std::nullopt}},
      {"malformed three times",
       {"画像如下：", "```", "POSITIONING:"},
       vintrel::Err(vintrel::text::fill_text(failed_three_times,
                                             {"画像行协议解析失败：没有任何完整条目"})),
       {std::nullopt, "画像行协议解析失败：没有任何完整条目",
        "画像行协议解析失败：没有任何完整条目"}},
      {"reasoning alone three times",
       {"", "", ""},
       vintrel::Err(vintrel::text::fill_text(failed_three_times, {kEmptyReplyText})),
       {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptedReply> replies;
    for (const std::string& reply : c.replies) {
      if (reply.empty()) {
        replies.push_back(only_reasoning());
      } else if (reply == "!") {
        replies.push_back(ScriptedReply::fail({.message = "HTTP 502"}));
      } else {
        replies.push_back(says(reply));
      }
    }
    const Conversation talk = converse(std::move(replies));
    // Both arms below read one side of the result, so the test stops here if the sides differ.
    ASSERT_EQ(talk.result.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(talk.result->markdown, c.expected->markdown);
    } else {
      EXPECT_EQ(talk.result.error(), c.expected.error());
    }
    // The number of requests shows that an accepted reply ends the conversation and that a third
    // failure does too; it also guards the index below.
    ASSERT_EQ(talk.requests.size(), c.feedback.size());
    for (std::size_t i = 0; i < c.feedback.size(); ++i) {
      const testing::ProviderRequest& request = talk.requests[i];
      // Retries change only the user message: the system prompt, the absence of tools and the
      // output limit hold for each request.
      EXPECT_EQ(request.messages.at(0).text, profile_system_prompt());
      EXPECT_TRUE(request.tools.empty());
      EXPECT_EQ(request.options.max_output_tokens, kProfileMaxOutputTokens);
      EXPECT_EQ(request.options.reasoning_effort, std::nullopt);
      const std::string text = user_text(request);
      if (!c.feedback[i]) {
        EXPECT_EQ(text.find(kFeedbackMark), std::string::npos) << text;
        continue;
      }
      EXPECT_TRUE(text.ends_with(std::string(kFeedbackMark) + *c.feedback[i] +
                                 "）。请修正后重新按行格式输出全部条目。"))
          << text;
    }
  }
}

// The final error follows the interface locale, English here, while the facts heading and the
// feedback sent to the model stay Chinese, the language of the prompt.
TEST(ProfileChat, TheUserIsToldInTheInterfaceLanguageAndTheModelInThatOfItsPrompt) {
  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  struct Case {
    std::string_view name;
    std::vector<std::string> replies;  // "" is a reply of reasoning alone
    std::string error;
    std::size_t told_model;  // requests that tell the model why its reply was refused
  };
  // Three malformed replies give 2 told requests, since the first has no reply before it; replies
  // of reasoning alone give 0, since they bring no feedback.
  const Case cases[] = {
      {"malformed three times",
       {"画像如下：", "```", "POSITIONING:"},
       "The profile was not written in 3 attempts (The profile's lines could not be read: not one "
       "complete record)",
       2},
      {"reasoning alone three times",
       {"", "", ""},
       "The profile was not written in 3 attempts (The model returned no profile (its quota may "
       "be used up or the model failed; try again later))",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptedReply> replies;
    for (const std::string& reply : c.replies) {
      replies.push_back(reply.empty() ? only_reasoning() : says(reply));
    }
    const Conversation talk = converse(std::move(replies));
    ASSERT_FALSE(talk.result);
    EXPECT_EQ(talk.result.error(), c.error);
    std::size_t told = 0;
    for (const testing::ProviderRequest& request : talk.requests) {
      const std::string text = user_text(request);
      EXPECT_TRUE(text.starts_with("事实清单：")) << text;
      // Requests without feedback are skipped here; the count after the loop catches one too many
      // or too few.
      if (text.find(kFeedbackMark) == std::string::npos) continue;
      ++told;
      EXPECT_TRUE(text.ends_with(std::string(kFeedbackMark) +
                                 "画像行协议解析失败：没有任何完整条目" +
                                 "）。请修正后重新按行格式输出全部条目。"))
          << text;
    }
    EXPECT_EQ(told, c.told_model);
  }
}

}  // namespace
}  // namespace kelvane::agent_assets
