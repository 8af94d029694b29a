// What is done with a continuity artifact once it exists: the record the page shows before the
// user commits (`preview_view`), and the start of a new session of ours that continues the source
// session (`start_continuation`): the artifact's receiver brief goes in as hidden context and a
// short visible message tells the user what was carried over, so the next turn picks the work up.
//
// The start takes no lock: each session-store step opens the database and commits on its own, so
// the steps are not one transaction. A failed injection deletes the session it made; a failed
// provider change keeps it. The artifact is only read.
//
// clang-format off
//   json::Json shown = to_json(preview_view(artifact));  // {"candidateId", "sourceRef", ...}
//   VINTREL_TRY(StartedContinuation started,
//               start_continuation(service, artifact, model_hint, provider_hint, project_of));
// clang-format on
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "app/session_continuity/artifact_store.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {
class SessionService;
}

namespace kelvane::session_continuity {

inline constexpr std::string_view kUnknownProjectLabel = "（未知）";
inline constexpr std::size_t kMessageNextSteps = 3;
// The refusals of a start, each with the session store's error text in place of "{}".
inline constexpr vintrel::i18n::UiText kCreateSessionFailedText{
    vintrel::i18n::TextKey::ContinuationCreateFailed};
inline constexpr vintrel::i18n::UiText kInheritProviderFailedText{
    vintrel::i18n::TextKey::ContinuationProviderFailed};
inline constexpr vintrel::i18n::UiText kInjectContextFailedText{
    vintrel::i18n::TextKey::ContinuationInjectFailed};

struct SessionContinuityPreview {
  std::string candidate_id;
  SessionSourceRef source_ref;
  std::string model_label;
  std::string summary;
  std::vector<std::string> next_steps;
  std::vector<std::string> unresolved_items;
  std::vector<std::string> risk_notes;
  EvidenceSummary evidence_summary;

  friend bool operator==(const SessionContinuityPreview&,
                         const SessionContinuityPreview&) = default;
};

struct StartedContinuation {
  std::string session_id;
  std::string artifact_id;
  bool opened = true;
  std::string working_dir;
  bool is_general = false;

  friend bool operator==(const StartedContinuation&, const StartedContinuation&) = default;
};

// `candidateId`, `sourceRef`, `modelLabel`, `summary`, `nextSteps`, `unresolvedItems`,
// `riskNotes`, `evidenceSummary`; `sessionId`, `artifactId`, `opened`, `workingDir`,
// `isGeneral`.
[[nodiscard]] json::Json to_json(const SessionContinuityPreview& preview);
[[nodiscard]] json::Json to_json(const StartedContinuation& started);

// "平台高级模型" for "claude-sonnet-4-6", "Deepseek Flash" for "deepseek-v4-flash", compared
// exactly; any other id unchanged.
[[nodiscard]] std::string model_label(std::string_view model);

// The artifact as the page previews it; only the model label is computed.
[[nodiscard]] SessionContinuityPreview preview_view(const ContinuityArtifact& artifact);

// The first message the user sees in the continued session: the source tool, the project, the
// summary, at most three next steps and the count of unconfirmed items.
[[nodiscard]] std::string continuation_message(const ContinuityArtifact& artifact);

// Seeds the new session with the acknowledgement and the brief (the store's
// `inject_handoff_context`); tests put a failing one in its place.
using InjectHandoff = std::function<Result<void, errors::AppError>(
    std::string_view session_id, std::string_view acknowledgement, std::string_view brief)>;

// The id of the project whose folder `folder` is, if any (the workspace registry's lookup). A
// project session made without it belongs to no project, and no project's list shows it.
using ProjectOf = std::function<std::optional<std::string>(std::string_view folder)>;

// A new session continuing the artifact's source: a project session in the artifact's working
// folder when that is an existing directory outside the general workspace (in the project
// `project_of` names for it), else a general one; permission mode "accept_edits", the trimmed
// model hint, the trimmed provider hint as its provider, and the handoff context injected.
[[nodiscard]] Result<StartedContinuation, std::string>
start_continuation(const sessions::SessionService& sessions, const ContinuityArtifact& artifact,
                   std::optional<std::string_view> model_hint,
                   std::optional<std::string_view> provider_hint, const ProjectOf& project_of);
[[nodiscard]] Result<StartedContinuation, std::string> start_continuation_with(
    const sessions::SessionService& sessions, const ContinuityArtifact& artifact,
    std::optional<std::string_view> model_hint, std::optional<std::string_view> provider_hint,
    const ProjectOf& project_of, const InjectHandoff& inject);

}  // namespace kelvane::session_continuity
