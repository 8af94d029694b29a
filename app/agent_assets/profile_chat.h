// The usage profile written by a model: which hosted model writes it (`choose_profile_model`),
// the fact list and the two messages it is shown, and the conversation (`profile_chat`) that asks
// up to three times, checks every reply locally (`profile_lines.h`), hands the reasons of a
// failed check back to the model, and renders the accepted profile as Markdown.
//
// clang-format off
//   auto choice = choose_profile_model(available, default_model, windows);
//   if (!choice) return Err(std::string(kNoProfileModelText));
//   auto markdown = profile_chat(*provider, {.facts_digest = facts_digest_for_prompt(snapshot.facts),
//                                            .known_projects = known_projects_of(snapshot.tools),
//                                            .preference = preference, .snapshot = &snapshot},
//                                clock, cancel);
// clang-format on
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_assets/records.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace vintrel {
class CancellationToken;
class Clock;
namespace kernel {
class LlmProvider;
}
}  // namespace vintrel

namespace kelvane::agent_assets {

inline constexpr std::string_view kPreferredFreeModel = "deepseek-v4-flash";
inline constexpr double kQuotaFullPercent = 95.0;
inline constexpr int kProfileAttempts = 3;
inline constexpr std::chrono::milliseconds kProfileRetryStep{1500};
inline constexpr std::uint32_t kProfileMaxOutputTokens = 4000;

// The failures the user sees, in the interface language.
inline constexpr vintrel::i18n::UiText kNoProfileModelText{vintrel::i18n::TextKey::ProfileNoModel};
inline constexpr vintrel::i18n::UiText kEmptyStatsText{vintrel::i18n::TextKey::ProfileEmptyStats};
inline constexpr vintrel::i18n::UiText kUnreadableStatsText{
    vintrel::i18n::TextKey::ProfileUnreadableStats};
inline constexpr vintrel::i18n::UiText kEmptyReplyText{vintrel::i18n::TextKey::ProfileEmptyReply};

// One quota window of the free tier: its code ("5_hour", "1_week", ...) and how much of it is
// used, in percent.
struct QuotaWindow {
  std::string quota_code;
  double usage_percent = 0;
};

struct ProfileModelChoice {
  std::string model;
  std::optional<std::string> note;  // why the preferred free model was passed over

  friend bool operator==(const ProfileModelChoice&, const ProfileModelChoice&) = default;
};

// The free model while it is offered and its quota is known not to be spent, else the default
// model; none when neither exists. `windows` none: the quota could not be learned.
[[nodiscard]] std::optional<ProfileModelChoice>
choose_profile_model(const std::vector<std::string>& available,
                     const std::optional<std::string>& default_model,
                     const std::optional<std::vector<QuotaWindow>>& windows);

// One line "{id}｜{text}" per fact, joined by line feeds.
[[nodiscard]] std::string facts_digest_for_prompt(const std::vector<Fact>& facts);

// What the model is asked about.
struct ProfileInputs {
  std::string facts_digest;
  std::vector<std::string> known_projects;
  std::optional<std::string> preference;  // the user's own words; ignored when blank
  const AgentAssetsSnapshot* snapshot = nullptr;  // its facts and tools; never null
};

[[nodiscard]] std::string profile_system_prompt();
// The user message of one attempt; `feedback` is why the last reply failed the local checks.
[[nodiscard]] std::string profile_user_message(const ProfileInputs& inputs,
                                               const std::optional<std::string>& feedback);

// The accepted profile.
struct ProfileMarkdown {
  std::string markdown;

  friend bool operator==(const ProfileMarkdown&, const ProfileMarkdown&) = default;
};

// At most three requests on `provider`, pausing 1.5 s and then 3 s on `clock` between them; the
// accepted profile's Markdown, or "画像生成 3 次尝试未成功（{last failure}）" in the interface
// language. A cancelled pause ends the conversation with the failure so far.
[[nodiscard]] vintrel::Result<ProfileMarkdown, std::string>
profile_chat(vintrel::kernel::LlmProvider& provider, const ProfileInputs& inputs,
             const vintrel::Clock& clock, const vintrel::CancellationToken& cancel);

}  // namespace kelvane::agent_assets
