/*
 * Picks the model, builds its prompts and runs the bounded conversation that yields the profile.
 * Each attempt in `profile_chat` sends a fresh pair of messages, collects the streamed reply,
 * parses it into a draft and validates that against the snapshot's facts and the known projects. A
 * failure sets the text reported at the end and, when the reply's content was at fault, the
 * feedback put into the next user message. The first draft that passes is rendered and returned.
 */
#include "app/agent_assets/profile_chat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "app/agent_assets/profile_lines.h"
#include "engine/i18n/texts.h"
#include "engine/kernel/chat_options.h"
#include "engine/kernel/message.h"
#include "engine/kernel/provider.h"
#include "engine/kernel/stream.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::agent_assets {
namespace {

using vintrel::text::fill_text;
using vintrel::kernel::StreamEvent;

// The system message, one entry a line, each kept whole so it reads as the model sees it.
// clang-format off
constexpr std::array<std::string_view, 22> kSystemLines = {
    "你是 Kelvane 的本地使用画像分析器。输入是一份带 id 的事实清单（程序生成，是唯一事实来源，含各工具的项目名），以及可选的用户自述协作偏好。你只输出逐行条目：每行一种条目，所有文字都在单行内，不输出任何解释、Markdown、代码围栏或其他内容。行格式（「|」是字段分隔符）：",
    "POSITIONING: <一段画像定位文字>",
    "TAG: <项目名> | <领域标签>",
    "OBS: <观察文字> | <claim_type> | ev:<id1,id2>",
    "OPTION: <方案文字> | 适用：<适用情形> | 代价：<代价> | ev:<id>",
    "SIGNAL: <信号句>",
    "UNKNOWN: <未知项>",
    "规则：",
    "- POSITIONING 恰好一段 150–250 字：用户类型、工作节奏、领域方向、多工具使用模式，引用具体项目名和工具名，有判断、有画面感，不要罗列数字、不要客套。",
    "- TAG：给事实清单里出现过的每个项目打领域标签，标签只能从「开发、研究、写作、学习、运维、其他」中选，项目名用事实清单里的标识（路径或短名均可，会被归一化）。",
    "- OBS 2 至 4 条：跨工具对比、模式归纳、合理推测。claim_type 只能取 restatement（事实的直接重述）或 inference（由事实推出的判断）；inference 行必须带 ev:，列出支撑的事实 id（逗号分隔）。",
    "- OPTION 至多 3 条：可选做法，每条必须写明适用情形与代价。",
    "- SIGNAL 0 至 3 条：从事实里挑出的醒目信号句；只有 SIGNAL 行允许出现数字，且每个数字必须逐字来自事实清单。",
    "- UNKNOWN：拿不准、证据不足的事一律写 UNKNOWN，不得在 OBS/OPTION 里猜测。",
    "- 事实清单标注「时间跨度未知（envelope 不可解析）」的工具，只能表述为「使用情况未知」，",
    "不得推断其「缺乏活跃、未实际使用、备用、待清理」，更不得建议清理或删除任何资产目录；",
    "体量（MB）不为零即说明有数据，只是无法解析。",
    "- 描述 subagent/worker 一律用「从属 agent」，全文禁止出现「委派」「委托」二字；",
    "事实清单注明「非用户主动」的从属 agent（如自动 Guardian）不得描述为用户的主动行为。",
    "- 立场中立：不评价用户工作方式的优劣，不默认建议增加或减少工具并行，不得把任何工作方式表述为普适原则。若提供了用户自述偏好，可说明某方案与该偏好的匹配程度，但偏好只是该用户的个人输入，不是普遍真理。",
    "- 除 SIGNAL 外全部文字禁止出现任何数字和日期（数字都在事实速览里，读者自己会看到）；项目名按其原样引用，即使其中含有数字。",
    "- ev: 后的 id 必须逐字来自事实清单的 id（「｜」左侧部分）。",
};
// clang-format on

struct WatchedWindow {
  std::string_view code;
  std::string_view label;
};
// Quota windows that can rule out the free model, with the label shown in the note. Windows with
// other codes are ignored however full they are.
constexpr std::array<WatchedWindow, 2> kWatchedWindows = {{{"5_hour", "5 小时"}, {"1_week", "1 周"}}};

std::string_view label_of(std::string_view code) {
  for (const WatchedWindow& window : kWatchedWindows) {
    if (window.code == code) return window.label;
  }
  // An empty label tells the caller that the window is not watched.
  return {};
}

// The text of one reply, every text delta of the stream in order; the failure when the request
// could not be started.
vintrel::Result<std::string, vintrel::kernel::ProviderError>
ask(vintrel::kernel::LlmProvider& provider, const std::string& user_message,
    const vintrel::CancellationToken& cancel) {
  // The model sees no earlier replies; what went wrong last time reaches it only through the user
  // message.
  const std::vector<vintrel::kernel::Message> messages = {
      vintrel::kernel::Message::system(profile_system_prompt()),
      vintrel::kernel::Message::user(user_message)};
  vintrel::kernel::ChatOptions options;
  options.max_output_tokens = kProfileMaxOutputTokens;
  auto stream = provider.chat_stream(messages, {}, options, cancel);
  if (!stream) return vintrel::Err(std::move(stream).error());
  std::string text;
  // Events other than text deltas are read past without effect, and the loop ends when the stream
  // yields no further event.
  while (auto event = stream->next(cancel)) {
    if (const auto* delta = event->get_if<StreamEvent::TextDelta>()) text += delta->text;
  }
  return text;
}

}  // namespace

std::optional<ProfileModelChoice>
choose_profile_model(const std::vector<std::string>& available,
                     const std::optional<std::string>& default_model,
                     const std::optional<std::vector<QuotaWindow>>& windows) {
  const bool free_offered =
      std::find(available.begin(), available.end(), kPreferredFreeModel) != available.end();
  if (!free_offered) {
    if (!default_model) return std::nullopt;
    // No note here: the free model was not on offer, so it was not passed over for its quota.
    return ProfileModelChoice{*default_model, std::nullopt};
  }
  const ProfileModelChoice free{std::string(kPreferredFreeModel), std::nullopt};
  // Without a default there is nothing to fall back to, so the free model is used whatever its
  // quota says.
  if (!default_model) return free;
  // Unknown quota counts against the free model. A known but empty list is different: the loop
  // finds nothing full and the free model is kept.
  if (!windows) {
    return ProfileModelChoice{
        *default_model, fill_text("免费档配额查询不可用，已改用默认模型 {}", {*default_model})};
  }
  for (const QuotaWindow& window : *windows) {
    const std::string_view label = label_of(window.quota_code);
    // 95.0 is already full, 94.9 is not. The first full window in the given order decides the
    // note.
    if (label.empty() || window.usage_percent < kQuotaFullPercent) continue;
    // Rounded to a whole number for display only, after the comparison: 95.5 is shown as 96.
    const std::string percent = std::to_string(std::llround(window.usage_percent));
    return ProfileModelChoice{
        *default_model, fill_text("免费档{}窗口配额已满（已用 {}%），已改用默认模型 {}",
                                  {label, percent, *default_model})};
  }
  return free;
}

std::string facts_digest_for_prompt(const std::vector<Fact>& facts) {
  std::vector<std::string> lines;
  lines.reserve(facts.size());
  // The full-width bar is the separator the system prompt refers to when it tells the model to
  // copy ids from the left of it, so the two must change together.
  for (const Fact& fact : facts) lines.push_back(fact.id + "｜" + fact.text);
  return vintrel::text::join(lines, "\n");
}

std::string profile_system_prompt() {
  return vintrel::text::join(kSystemLines, "\n");
}

std::string profile_user_message(const ProfileInputs& inputs,
                                 const std::optional<std::string>& feedback) {
  std::string out = fill_text("事实清单：\n\n{}\n", {inputs.facts_digest});
  // Without known projects the whole request for tags is left out, not sent with an empty list.
  if (!inputs.known_projects.empty()) {
    std::vector<std::string> lines;
    for (const std::string& project : inputs.known_projects) lines.push_back("- " + project);
    out += fill_text("\n请给以下项目逐个打 TAG（项目名从清单中逐字照抄，不要自造或缩写）：\n{}\n",
                     {vintrel::text::join(lines, "\n")});
  }
  // Trimming serves only the blank test; the preference is inserted with its original spacing.
  if (inputs.preference && !vintrel::utf8::trim(*inputs.preference).empty()) {
    out += fill_text("\n用户自述协作偏好（个人输入，非普适原则）：{}\n", {*inputs.preference});
  }
  out += "\n请按系统要求逐行输出条目。";
  if (feedback) {
    out += fill_text(
        "\n\n注意：上一次输出未通过本地校验（{}）。请修正后重新按行格式输出全部条目。",
        {*feedback});
  }
  return out;
}

vintrel::Result<ProfileMarkdown, std::string>
profile_chat(vintrel::kernel::LlmProvider& provider, const ProfileInputs& inputs,
             const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) {
  std::string last_failure;
  std::optional<std::string> feedback;
  // Captures the failure by reference, so the message carries whatever was recorded last when it
  // is called.
  const auto give_up = [&last_failure] {
    return vintrel::Err(vintrel::i18n::t_format(vintrel::i18n::TextKey::ProfileGaveUp,
                                                {std::to_string(kProfileAttempts), last_failure}));
  };
  for (int attempt = 0; attempt < kProfileAttempts; ++attempt) {
    // The first attempt starts at once. The pause grows with the attempt number: 1 × 1500 ms, then
    // 2 × 1500 ms.
    if (attempt > 0 && !clock.sleep_for(attempt * kProfileRetryStep, cancel)) return give_up();
    auto reply = ask(provider, profile_user_message(inputs, feedback), cancel);
    if (!reply) {
      last_failure = std::move(reply).error().message;
      // There is no reply to correct, so feedback from an earlier attempt is dropped and the next
      // request is the plain one.
      feedback.reset();
      continue;
    }
    // A view into the reply's string, which therefore has to stay alive and unchanged while the
    // text is parsed.
    const std::string_view text = vintrel::utf8::trim(*reply);
    if (text.empty()) {
      last_failure = std::string(kEmptyReplyText);
      feedback.reset();
      continue;
    }
    auto parsed = parse_profile_lines(text);
    if (!parsed) {
      // The user reads the failure in the interface language, the model in that of its prompt.
      last_failure = std::move(parsed).error();
      feedback = std::string(vintrel::i18n::t_in(vintrel::i18n::Locale::SimplifiedChinese,
                                                 kNoCompleteRecordText.key()));
      continue;
    }
    ProfileDraft& draft = parsed->draft;
    // Checks the draft against the same facts and project names the prompt was built from, so the
    // inputs must describe one and the same snapshot.
    const ProfileCheck check =
        validate_profile_draft(draft, inputs.snapshot->facts, inputs.known_projects);
    if (!check.errors.empty()) {
      // All errors are joined, so the model can correct them together in the next attempt.
      last_failure = vintrel::text::join(check.errors, "；");
      feedback = last_failure;
      continue;
    }
    // The rendering counts a project's sessions under its full identifier.
    for (ProjectTag& tag : draft.tags) {
      // A tag may name a project by an alias; one that does not resolve keeps the model's wording.
      if (auto known = resolve_project_alias(tag.project, inputs.known_projects)) {
        tag.project = std::move(*known);
      }
    }
    return ProfileMarkdown{render_profile_markdown(draft, inputs.snapshot->tools)};
  }
  // Reached when every attempt has failed; the reason given is that of the last one.
  return give_up();
}

}  // namespace kelvane::agent_assets
