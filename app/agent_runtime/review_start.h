// `review_start`: the read-only code review of what a session changed (its last turn's files,
// the unstaged or staged changes, a branch or one commit).
//
// Under the session's edit lock the start refuses a session that works or pursues a goal, takes
// the snapshot of the diff of every repository the session may touch and measures it. A diff
// over the size limits needs the user's confirmation: the first call answers `needsConfirmation`
// and records a one-shot authorisation, and a repeat with that answer's review id as the token and
// the same diff starts it. A started review counts as the session's work until its job ends.
//
//   ReviewRequest request{.scope = {workspace::DiffScope::Staged{}}};
//   auto result = review_start(registry, services, prep, "s1", dir, request, cancel);
//   if (result && result->kind == ReviewStartResult::Kind::NeedsConfirmation) ask(result->reason);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_runtime/agent_registry.h"
#include "app/agent_runtime/session_start.h"
#include "app/kernel_host/driver/agent_request.h"
#include "app/review/review_jobs.h"
#include "app/workspace/diff_scope.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::agent_runtime {

inline constexpr vintrel::i18n::UiText kReviewWhileBusy{vintrel::i18n::TextKey::ReviewWhileBusy};
inline constexpr vintrel::i18n::UiText kReviewWhileGoal{vintrel::i18n::TextKey::ReviewWhileGoal};
// The reviewer's context window when the model's is not known.
inline constexpr std::uint64_t kReviewDefaultContextWindow = 1'000'000;

struct ReviewRequest {
  workspace::DiffScope scope{};
  std::vector<review::ProjectSessionFile> session_files{};
  std::optional<std::string> confirm_token{};
};

struct ReviewStartResult {
  enum class Kind { Started, NeedsConfirmation };
  Kind kind = Kind::Started;
  std::string review_id;
  // For `NeedsConfirmation`: what the snapshot holds and why it needs the user's word.
  std::uint64_t files = 0;
  std::uint64_t diff_bytes = 0;
  std::string reason{};
  std::string diff_hash{};
};
// {"kind":"started","reviewId"} or {"kind":"needsConfirmation","reviewId","files","diffBytes",
// "reason","diffHash"}.
[[nodiscard]] vintrel::json::Json to_json(const ReviewStartResult& result);

// The request text of the review turn: "/review", "/review staged", "/review {branch}",
// "/review {sha}".
[[nodiscard]] std::string review_user_text(const workspace::DiffScope& scope);

// The repositories to review: every available root of the session's project scope, in its
// order; without a scope or an available root, the working folder alone as the task root.
[[nodiscard]] std::vector<review::ReviewRepoRef>
review_roots_for(const AgentRegistry& registry, const kernel_host::run_prep::AgentRequest& request,
                 const std::filesystem::path& working_dir);

// Emits "agent-review-progress" {"text"} for the session; the second form prefixes the
// repository's name ("{name} · {text}").
[[nodiscard]] review::ProgressSink review_progress_sink(const AgentRegistry& registry,
                                                        std::string session_id,
                                                        std::string working_dir);
[[nodiscard]] review::ProgressSink repo_review_progress_sink(const AgentRegistry& registry,
                                                             std::string session_id,
                                                             std::string working_dir,
                                                             std::string repo_name);

// The command. Errors: the preparation's, `kReviewWhileBusy`, `kReviewWhileGoal`, the working
// folder's, the snapshot's (the stand-in's `review::kReviewUnavailable` in a build without a
// reviewer), the provider builder's.
[[nodiscard]] vintrel::Result<ReviewStartResult, AppError>
review_start(AgentRegistry& registry, const StartServices& services,
             kernel_host::run_prep::RunPrepServices& prep, std::string_view session_id,
             std::string_view working_dir, const ReviewRequest& request,
             const vintrel::CancellationToken& cancel);

}  // namespace kelvane::agent_runtime
