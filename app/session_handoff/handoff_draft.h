// The semantic layer of a handoff or a continued session: the one part a model writes. The model
// gets a fixed system prompt and a user prompt made of the deterministic inputs, answers in a
// line protocol (OBJECTIVE, DECISION, LOOP, DRIFT, UNKNOWN), and the answer is parsed into a
// `HandoffDraft` and checked locally: it may hold no number that the inputs do not hold. A failed
// check is retried once with its reason.
//
// clang-format off
//   VINTREL_TRY(HandoffDraft draft, generate_handoff_draft(provider, inventory, inputs));
//   for (const HandoffLoop& loop : draft.loops) ...  // {"high", "推送分支"}
// clang-format on
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/session_handoff/handoff_inputs.h"
#include "engine/i18n/locale.h"
#include "engine/toolkit/result.h"

namespace vintrel::kernel {
class LlmProvider;
}

namespace kelvane::session_handoff {

using vintrel::Result;

inline constexpr std::uint32_t kDraftMaxOutputTokens = 8000;
// In the language of the model's prompt: what the model is told of a refused answer.
inline constexpr std::string_view kMissingObjectiveText = "判读输出缺少 OBJECTIVE 行";

struct HandoffLoop {
  std::string priority;
  std::string content;

  friend bool operator==(const HandoffLoop&, const HandoffLoop&) = default;
};

struct HandoffDraft {
  std::string objective;
  std::vector<std::string> decisions;
  std::vector<HandoffLoop> loops;
  std::vector<std::string> drifts;
  std::vector<std::string> unknowns;

  friend bool operator==(const HandoffDraft&, const HandoffDraft&) = default;
};

struct ParsedDraft {
  HandoffDraft draft;
  std::vector<std::string> issues;  // "第 {} 行{}，已丢弃", in line order
};

// What a caller may watch of a generation: the second attempt starting, and each streamed text
// chunk. Either may be left empty.
struct DraftObserver {
  std::function<void()> on_retry;
  std::function<void(std::string_view)> on_text;
};

// The five texts the model is shown, each as it leaves for the model: lines that mention a
// credential are left out of every one of them.
struct DraftInputs {
  std::string facts;
  std::string prompt_digest;
  std::string evidence;
  std::optional<std::string> last_prompt;
  std::string tail_reply;
};

[[nodiscard]] DraftInputs draft_inputs(const SourceInventory& inventory,
                                       const HandoffInputs& inputs);

// The five inputs joined by line feeds: the text whose digit runs a draft may use.
[[nodiscard]] std::string draft_fact_text(const DraftInputs& inputs);

[[nodiscard]] std::string handoff_system_prompt();

// The user prompt of one attempt; `retry_reason` is the failure of the first attempt.
[[nodiscard]] std::string handoff_user_prompt(const DraftInputs& inputs,
                                              std::optional<std::string_view> retry_reason);

[[nodiscard]] Result<ParsedDraft, std::string> parse_handoff_lines(std::string_view answer);

// Appends "{label} 含事实清单之外的数字：{run}" for every digit run of `text` not in `allowed`,
// in `locale` (the model's prompt is Chinese; the user reads the interface language).
void check_numbers_in_facts(
    const std::vector<std::string>& allowed, std::vector<std::string>& issues,
    std::string_view label, std::string_view text,
    vintrel::i18n::Locale locale = vintrel::i18n::Locale::SimplifiedChinese);

// The validation issues of a draft against the fact text, in `locale`; empty when it is accepted.
[[nodiscard]] std::vector<std::string>
validate_handoff_draft(const HandoffDraft& draft, std::string_view fact_text,
                       vintrel::i18n::Locale locale = vintrel::i18n::Locale::SimplifiedChinese);

// At most two model calls on the provider; the validated draft or the failure's text in the
// interface language. The model is told why its first answer was refused in Chinese.
[[nodiscard]] Result<HandoffDraft, std::string>
generate_handoff_draft(const std::shared_ptr<vintrel::kernel::LlmProvider>& provider,
                       const SourceInventory& inventory, const HandoffInputs& inputs,
                       const DraftObserver* observer = nullptr);

}  // namespace kelvane::session_handoff
