/*
 * Asks the model for the semantic layer of a handoff and refuses an answer that breaks the line
 * protocol's minimum or brings in foreign numbers. One filtered `DraftInputs` feeds both the user
 * prompt and the fact text, so the model is held to the same text it was shown. Each attempt runs
 * from prompt to streamed answer to line parser to number check. Malformed lines are dropped and
 * noted, while a missing objective or an unknown number fails the whole attempt. The reason for a
 * first failure goes into the second prompt, and nothing but that reason passes between attempts.
 */
#include "app/session_handoff/handoff_draft.h"

#include <algorithm>
#include <array>

#include "app/agent_assets/numbers.h"
#include "app/session_handoff/source_text.h"
#include "engine/i18n/texts.h"
#include "engine/kernel/chat_options.h"
#include "engine/kernel/message.h"
#include "engine/kernel/provider.h"
#include "engine/kernel/stream.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

using vintrel::kernel::StreamEvent;
using vintrel::text::fill_text;

// The five prefixes and the `priority|content` form described here are matched literally by
// `apply_line`, so the two must change together. Numbers in this prompt are not part of the fact
// text: the 80 of the length rule does not become usable in a draft unless the inputs hold it too.
constexpr std::string_view kSystemPrompt =
    "你在为一个 coding agent 会话生成「接力包」的语义层,供另一个 agent "
    "在不读原始会话的情况下接手工作。\n"
    "严格按行输出,每行以下列前缀之一开头:\n"
    "OBJECTIVE: <一句话:这个会话在做什么、要保住什么>\n"
    "DECISION: <一条已拍板的决策>(可多条)\n"
    "LOOP: <high|medium|low>|<一条未闭环事项,含下一步动作>(可多条)\n"
    "DRIFT: <一条接收方容易误信的点>(可多条)\n"
    "UNKNOWN: <一条无法从给定信息确认的事>(可多条)\n"
    "规则:\n"
    "- 只依据给定的「确定性事实清单」「用户 prompt "
    "摘要」「会话证据摘要」和「会话最后的助手回应」;禁止编造仓库状态、测试结果、PR 状态。\n"
    "- 「会话证据摘要」中的 assistant "
    "行是会话内主张,命令/工具结果行才可视为本地验证证据;无法确认时写入 UNKNOWN 或 DRIFT。\n"
    "- 待用户确认、未推送/未开 "
    "PR/MR、未验收、未复验、测试失败、分支落后等仍需接手动作的事项必须写成 LOOP,不要只写在 DRIFT "
    "或 UNKNOWN。\n"
    "- 除非证据明确显示没有任何未闭环事项,否则至少输出一条 LOOP。\n"
    "- 对接手有帮助的可核实标识符必须原样保留,如分支名、PR/MR 号、commit "
    "hash、模型名、模块名、spec 名。\n"
    "- 除上述输入中出现过的数字与日期外,禁止出现任何数字和日期。\n"
    "Artifact contract:\n"
    "- The product artifact is a local handoff package/folder, not a new spec, not a design note, "
    "and not a session changelog.\n"
    "- The package writer owns the folder layout; the semantic layer must only describe pickup "
    "state.\n"
    "- Never tell the receiver to create or edit docs/spec unless the user explicitly asked for "
    "spec work in the source session.\n"
    "- Do not treat a referenced shipped spec as the output destination; treat it as the contract "
    "that defines the handoff package shape.\n"
    "Scope filter:\n"
    "- Include an item only if it changes the next agent's first-hour action, verification, risk, "
    "or boundary.\n"
    "- Recent PR bookkeeping, workflow cleanup, telemetry side notes, server/data-warehouse notes, "
    "or worktree logistics are excluded unless they are an active blocker/open loop for this "
    "pickup objective.\n"
    "- If a recent fact is useful only as history, put it in UNKNOWN or omit it; do not make it "
    "the pickup objective.\n"
    "- Do not include reporting audience, marketing intent, or persuasion motive in the pickup "
    "objective unless it changes the next agent's first-hour engineering action.\n"
    "- Rank by pickup-action relevance, not recency or how much the prior agent remembers it.\n"
    "- 用户 prompt "
    "摘要按时间先后排列,靠后的反映更近的会话状态;疑似已被后续工作处理或解决的事项不得列为 "
    "LOOP;无法确定是否已闭环的列入 UNKNOWN。\n"
    "- 「会话最后一条 prompt」是会话停止位置的锚点:OBJECTIVE "
    "应覆盖会话的最终走向,而不是只反映最早期的目标。\n"
    "- 「会话最后的助手回应」是判断锚点是否已闭环的直接证据:锚点 prompt 已被回应的事项不得列为 "
    "LOOP;该回应为空说明会话可能中断,锚点视为未闭环候选。\n"
    "- 没有未闭环事项时一行 LOOP 都不输出(不要用 LOOP 行声明「无未闭环事项」)。\n"
    "- 锚点与助手回应中出现的真实编号(如 PR / issue 号)可以引用。\n"
    "- OBJECTIVE 恰好一条;每行内容简洁,不超过 80 字。\n"
    "- 不要输出任何其他文字(不要标题、不要解释、不要代码块)。";

constexpr std::string_view kEmpty = "（空）";
using vintrel::i18n::Locale;
using vintrel::i18n::TextKey;

constexpr vintrel::i18n::UiText kReasoningOnlyText{TextKey::HandoffReasoningOnly};
constexpr vintrel::i18n::UiText kNoContentText{TextKey::HandoffNoContent};
constexpr std::string_view kLoopShapeReason = "LOOP 字段不完整（应为 优先级|内容）";

// Returns an owned copy, so the result may outlive the view it was cut from.
std::string trimmed(std::string_view text) {
  return std::string(vintrel::utf8::trim(text));
}

// Puts a visible mark where a blank section would leave the model a bare heading.
std::string or_empty_mark(std::string_view text) {
  const std::string_view t = vintrel::utf8::trim(text);
  return std::string(t.empty() ? kEmpty : t);
}

// The reason a line is dropped, or none when it was taken into the draft.
std::optional<std::string> apply_line(std::string_view line, HandoffDraft& draft) {
  struct Entry {
    std::string_view prefix;
    std::string_view empty_reason;
    std::vector<std::string>* list;
  };
  // The entries point into `draft` and serve this one call. These three prefixes share one rule,
  // text after the colon appended to a list, while OBJECTIVE and LOOP need their own branches.
  const std::array<Entry, 3> lists = {Entry{"DECISION:", "DECISION 内容为空", &draft.decisions},
                                      Entry{"DRIFT:", "DRIFT 内容为空", &draft.drifts},
                                      Entry{"UNKNOWN:", "UNKNOWN 内容为空", &draft.unknowns}};
  // The caller passes a trimmed line, so the prefix has to stand at its very start, in upper case
  // and with an ASCII colon. The 10 below is the length of `OBJECTIVE:`.
  if (line.starts_with("OBJECTIVE:")) {
    std::string content = trimmed(line.substr(10));
    if (content.empty()) return std::string("OBJECTIVE 内容为空");
    // A later OBJECTIVE line replaces an earlier one without an issue being recorded, whereas an
    // empty one leaves the earlier text in place.
    draft.objective = std::move(content);
    return std::nullopt;
  }
  if (line.starts_with("LOOP:")) {
    const std::string_view content = line.substr(5);
    const std::size_t bar = content.find('|');
    // Exactly one bar is accepted. `LOOP: high|推送分支` becomes {"high", "推送分支"}; `LOOP: high` and
    // `LOOP: high|a|b` are both refused, since the split would be missing or ambiguous.
    if (bar == std::string_view::npos || content.find('|', bar + 1) != std::string_view::npos) {
      return std::string(kLoopShapeReason);
    }
    HandoffLoop loop{trimmed(content.substr(0, bar)), trimmed(content.substr(bar + 1))};
    // Both halves must hold text after trimming, so `LOOP: |x` is refused. The priority word
    // itself is not compared with high, medium or low, so readers of the draft can meet other
    // values.
    if (loop.priority.empty() || loop.content.empty()) return std::string(kLoopShapeReason);
    draft.loops.push_back(std::move(loop));
    return std::nullopt;
  }
  for (const Entry& entry : lists) {
    if (!line.starts_with(entry.prefix)) continue;
    std::string content = trimmed(line.substr(entry.prefix.size()));
    if (content.empty()) return std::string(entry.empty_reason);
    entry.list->push_back(std::move(content));
    return std::nullopt;
  }
  return std::string("无法识别");
}

struct Answer {
  std::string text;  // trimmed, never empty
};

// One model call: the answer or the failure's text.
Result<Answer, std::string> ask_model(vintrel::kernel::LlmProvider& provider,
                                      const std::string& user_prompt,
                                      const DraftObserver* observer) {
  const std::vector<vintrel::kernel::Message> messages = {
      vintrel::kernel::Message::system(std::string(kSystemPrompt)),
      vintrel::kernel::Message::user(user_prompt)};
  vintrel::kernel::ChatOptions options;
  options.max_output_tokens = kDraftMaxOutputTokens;
  // The shared token that is never cancelled goes to both the call and the stream reads, so a
  // caller has no way to stop a generation through this function.
  const vintrel::CancellationToken& never = vintrel::CancellationToken::never();
  auto stream = provider.chat_stream(messages, {}, options, never);
  if (!stream) return vintrel::Err(stream.error().message);

  std::string answer;
  bool reasoning_seen = false;
  while (true) {
    auto event = stream->next(never);
    if (!event) break;  // the stream has ended
    if (const auto* delta = event->get_if<StreamEvent::TextDelta>()) {
      answer += delta->text;
      // Chunks reach the observer untrimmed and before any parsing, so what it has shown may
      // belong to an answer that is refused afterwards.
      if (observer != nullptr && observer->on_text) observer->on_text(delta->text);
    } else if (event->is<StreamEvent::ReasoningDelta>()) {
      // Reasoning text is not kept. The flag only picks the error below, telling a model that
      // reasoned without answering from one that sent no text at all.
      reasoning_seen = true;
    }
  }
  std::string result = trimmed(answer);
  if (!result.empty()) return Answer{std::move(result)};
  return vintrel::Err(
      std::string(reasoning_seen ? kReasoningOnlyText.view() : kNoContentText.view()));
}

std::string join_issues(const std::vector<std::string>& issues) {
  return vintrel::text::join(issues, ";");
}

}  // namespace

// Each text is filtered here, before the prompt and the fact text are built from it. A number that
// stood only on a dropped line is therefore neither shown nor allowed in the draft.
DraftInputs draft_inputs(const SourceInventory& inventory, const HandoffInputs& inputs) {
  DraftInputs out{.facts = without_credential_lines(facts_for_prompt(inventory)),
                  .prompt_digest = without_credential_lines(inputs.prompt_digest),
                  .evidence = without_credential_lines(compose_evidence_with_subagents(inputs)),
                  .last_prompt = std::nullopt,
                  .tail_reply = without_credential_lines(inputs.tail_reply)};
  if (inventory.state.last_prompt) {
    // A prompt made up only of dropped lines stays engaged but blank; `handoff_user_prompt` tests
    // for that and leaves the section out.
    out.last_prompt = without_credential_lines(*inventory.state.last_prompt);
  }
  return out;
}

std::string draft_fact_text(const DraftInputs& inputs) {
  std::string out = inputs.facts;
  for (const std::string_view part :
       {std::string_view(inputs.prompt_digest), std::string_view(inputs.evidence),
        inputs.last_prompt ? std::string_view(*inputs.last_prompt) : std::string_view(),
        std::string_view(inputs.tail_reply)}) {
    // The line feed keeps digits of neighbouring parts apart: facts ending in 12 followed by a
    // digest starting with 34 would otherwise read as the single run 1234, and neither 12 nor 34
    // would be allowed.
    out += '\n';
    out += part;
  }
  return out;
}

std::string handoff_system_prompt() {
  return std::string(kSystemPrompt);
}

std::string handoff_user_prompt(const DraftInputs& inputs,
                                std::optional<std::string_view> retry_reason) {
  std::string out = "确定性事实清单：\n\n";
  out += inputs.facts;
  out += "\n\n用户 prompt 摘要（按时间先后排列）：\n\n";
  out += inputs.prompt_digest;
  out +=
      "\n\n会话证据摘要（近期优先；assistant=会话主张，command/tool-result/file=本地证据）：\n\n";
  // The evidence and the tail reply get the empty mark. For the reply it carries meaning, because
  // the system prompt tells the model to read an empty one as a possibly interrupted session.
  out += or_empty_mark(inputs.evidence);
  out += '\n';
  if (inputs.last_prompt && !is_blank(*inputs.last_prompt)) {
    out += "\n会话最后一条 prompt（会话停止位置锚点）：\n\n";
    out += *inputs.last_prompt;
    out += '\n';
  }
  out += "\n会话最后的助手回应（判断锚点是否已被回应；空 = 会话可能中断未回应）：\n\n";
  out += or_empty_mark(inputs.tail_reply);
  out += '\n';
  out += "\n请按系统要求逐行输出条目。";
  // The refused answer itself is not quoted, only the reason, which is why the sentence asks for
  // all entries again and not just the corrected ones.
  if (retry_reason) {
    out += "\n\n";
    out += fill_text("注意：上一次输出未通过本地校验（{}）。请修正后重新按行格式输出全部条目。",
                     {*retry_reason});
  }
  return out;
}

Result<ParsedDraft, std::string> parse_handoff_lines(std::string_view answer) {
  ParsedDraft parsed;
  // Blank pieces count in the numbering; a final line feed's empty piece would be blank anyway.
  std::size_t number = 0;
  for (const std::string_view piece : vintrel::text::split_lines(answer)) {
    ++number;
    const std::string_view line = vintrel::utf8::trim(piece);
    if (line.empty()) continue;
    if (auto reason = apply_line(line, parsed.draft)) {
      parsed.issues.push_back(fill_text("第 {} 行{}，已丢弃", {std::to_string(number), *reason}));
    }
  }
  // The objective is the one required entry. Without it the collected issues are discarded with
  // the draft and the caller gets just this text; a draft with an objective and no other entry
  // passes.
  if (parsed.draft.objective.empty()) return vintrel::Err(std::string(kMissingObjectiveText));
  return parsed;
}

void check_numbers_in_facts(const std::vector<std::string>& allowed,
                            std::vector<std::string>& issues, std::string_view label,
                            std::string_view text, Locale locale) {
  for (const std::string& run : agent_assets::extract_numbers(text)) {
    // Runs are compared as whole strings, not by value or by part: 123 in the facts does not
    // permit 12 in the draft.
    if (std::find(allowed.begin(), allowed.end(), run) != allowed.end()) continue;
    issues.push_back(
        fill_text(vintrel::i18n::t_in(locale, TextKey::HandoffNumberNotInFacts), {label, run}));
  }
}

std::vector<std::string> validate_handoff_draft(const HandoffDraft& draft,
                                                std::string_view fact_text, Locale locale) {
  const std::vector<std::string> allowed = agent_assets::extract_numbers(fact_text);
  std::vector<std::string> issues;
  check_numbers_in_facts(allowed, issues, "OBJECTIVE", draft.objective, locale);
  for (const std::string& decision : draft.decisions) {
    check_numbers_in_facts(allowed, issues, "DECISION", decision, locale);
  }
  for (const HandoffLoop& loop : draft.loops) {
    // The priority is free text from the model, so it is checked like the content, under its own
    // label.
    check_numbers_in_facts(allowed, issues, "LOOP(priority)", loop.priority, locale);
    check_numbers_in_facts(allowed, issues, "LOOP", loop.content, locale);
  }
  for (const std::string& drift : draft.drifts) {
    check_numbers_in_facts(allowed, issues, "DRIFT", drift, locale);
  }
  for (const std::string& unknown : draft.unknowns) {
    check_numbers_in_facts(allowed, issues, "UNKNOWN", unknown, locale);
  }
  return issues;
}

Result<HandoffDraft, std::string>
generate_handoff_draft(const std::shared_ptr<vintrel::kernel::LlmProvider>& provider,
                       const SourceInventory& inventory, const HandoffInputs& inputs,
                       const DraftObserver* observer) {
  // Built once, so both attempts see the same inputs and are measured against the same fact text.
  const DraftInputs shown = draft_inputs(inventory, inputs);
  const std::string fact_text = draft_fact_text(shown);
  std::optional<std::string> failure;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Fires before the second call, so an observer can clear the first answer's text before new
    // chunks arrive.
    if (attempt == 2 && observer != nullptr && observer->on_retry) observer->on_retry();
    // A failed call or an answer without text returns from here at once; the second attempt is
    // kept for answers that arrived but were refused. `failure` is empty on the first pass, which
    // leaves the correction note out of the prompt.
    VINTREL_TRY(Answer answer, ask_model(*provider, handoff_user_prompt(shown, failure), observer));
    auto parsed = parse_handoff_lines(answer.text);
    if (!parsed) {
      failure = std::move(parsed).error();
      continue;
    }
    // Uses the default locale, Chinese, because these issues go back to the model. Lines dropped
    // while parsing, held in `parsed->issues`, do not count against the draft.
    const std::vector<std::string> issues = validate_handoff_draft(parsed->draft, fact_text);
    if (issues.empty()) return std::move(parsed->draft);
    failure = join_issues(issues);
    if (attempt == 2) {
      // The same check is run again in the interface language, since this time the issues are read
      // by the user.
      const std::vector<std::string> shown =
          validate_handoff_draft(parsed->draft, fact_text, vintrel::i18n::current_locale());
      return vintrel::Err(
          vintrel::i18n::t_format(TextKey::HandoffRefusedTwice, {join_issues(shown)}));
    }
  }
  // Reached only when the second answer had no objective: an accepted draft and a second number
  // failure both return inside the loop.
  return vintrel::Err(std::string(vintrel::i18n::t(TextKey::HandoffMissingObjective)));
}

}  // namespace kelvane::session_handoff
