#include "app/session_continuity/continuation.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/agent_assets/family_names.h"
#include "app/general_workspace/general_workspace.h"
#include "app/sessions/session_service.h"
#include "app/sessions/settings.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_continuity {
namespace {

namespace fs = std::filesystem;
using errors::AppError;
using session_settings::PermissionMode;
using session_settings::SessionKind;
using vintrel::Err;
using vintrel::text::fill_text;

// The trimmed text; none when it is absent or blank.
std::optional<std::string> trimmed_or_none(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = vintrel::utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The artifact's working folder when a project session can be made in it.
std::optional<std::string> project_folder(const ContinuityArtifact& artifact) {
  const std::optional<std::string> dir = trimmed_or_none(artifact.work_dir);
  if (!dir) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(fs::path(*dir), error)) return std::nullopt;
  if (general_workspace::is_within_general_workspace(*dir)) return std::nullopt;
  return dir;
}

std::string project_label(const ContinuityArtifact& artifact) {
  if (std::optional<std::string> hint = trimmed_or_none(artifact.source_ref.project_hint)) {
    return *hint;
  }
  if (artifact.work_dir) return *artifact.work_dir;
  return std::string(kUnknownProjectLabel);
}

}  // namespace

json::Json to_json(const SessionContinuityPreview& preview) {
  json::Json out = json::Json::object();
  out["candidateId"] = preview.candidate_id;
  out["sourceRef"] = to_json(preview.source_ref);
  out["modelLabel"] = preview.model_label;
  out["summary"] = preview.summary;
  out["nextSteps"] = preview.next_steps;
  out["unresolvedItems"] = preview.unresolved_items;
  out["riskNotes"] = preview.risk_notes;
  out["evidenceSummary"] = to_json(preview.evidence_summary);
  return out;
}

json::Json to_json(const StartedContinuation& started) {
  json::Json out = json::Json::object();
  out["sessionId"] = started.session_id;
  out["artifactId"] = started.artifact_id;
  out["opened"] = started.opened;
  out["workingDir"] = started.working_dir;
  out["isGeneral"] = started.is_general;
  return out;
}

std::string model_label(std::string_view model) {
  if (model == "claude-sonnet-4-6") return "平台高级模型";
  if (model == "deepseek-v4-flash") return "Deepseek Flash";
  return std::string(model);
}

SessionContinuityPreview preview_view(const ContinuityArtifact& artifact) {
  const ContinuityView& view = artifact.view;
  return {artifact.artifact_id, artifact.source_ref,  model_label(artifact.model),
          view.summary,         view.next_steps,      view.unresolved_items,
          view.risk_notes,      view.evidence_summary};
}

std::string continuation_message(const ContinuityArtifact& artifact) {
  const ContinuityView& view = artifact.view;
  std::string message = fill_text("已从 {} 会话接力。\n\n- 项目：{}\n- 接手摘要：{}\n",
                                  {agent_assets::family_display_name(artifact.source_ref.tool),
                                   project_label(artifact), view.summary});
  if (!view.next_steps.empty()) {
    message += "- 下一步：\n";
    for (std::size_t i = 0; i < view.next_steps.size() && i < kMessageNextSteps; ++i) {
      message += fill_text("  {}. {}\n", {std::to_string(i + 1), view.next_steps[i]});
    }
  }
  message += fill_text("- 未确认项：{} 项\n", {std::to_string(view.unresolved_items.size())});
  message +=
      "\n仓库当前状态我会先用 git 命令自行核实；以上未确认项在核实或你更正前只当作待确认线索。";
  return message;
}

Result<StartedContinuation, std::string>
start_continuation(const sessions::SessionService& sessions, const ContinuityArtifact& artifact,
                   std::optional<std::string_view> model_hint,
                   std::optional<std::string_view> provider_hint, const ProjectOf& project_of) {
  const InjectHandoff inject = [&sessions](std::string_view id, std::string_view acknowledgement,
                                           std::string_view brief) {
    return sessions.inject_handoff_context(id, acknowledgement, brief);
  };
  return start_continuation_with(sessions, artifact, model_hint, provider_hint, project_of, inject);
}

Result<StartedContinuation, std::string> start_continuation_with(
    const sessions::SessionService& sessions, const ContinuityArtifact& artifact,
    std::optional<std::string_view> model_hint, std::optional<std::string_view> provider_hint,
    const ProjectOf& project_of, const InjectHandoff& inject) {
  const std::optional<std::string> model = trimmed_or_none(model_hint);
  const std::optional<std::string> folder = project_folder(artifact);
  const std::optional<std::string> project =
      folder && project_of ? project_of(*folder) : std::nullopt;
  auto created = folder ? sessions.create(*folder, model, PermissionMode::AcceptEdits, project)
                        : sessions.create_general(std::nullopt, PermissionMode::AcceptEdits, model);
  if (!created) return Err(fill_text(kCreateSessionFailedText, {created.error().display()}));
  session_store::SessionMeta meta = std::move(created).value();

  if (std::optional<std::string> provider = trimmed_or_none(provider_hint)) {
    sessions::SettingsUpdate update;
    update.provider = std::move(provider);
    auto updated = sessions.update_settings(meta.id, update);
    if (!updated) return Err(fill_text(kInheritProviderFailedText, {updated.error().display()}));
    meta = std::move(updated).value();
  }

  auto injected = inject(meta.id, continuation_message(artifact), artifact.receiver_brief);
  if (!injected) {
    (void)sessions.delete_session(meta.working_dir, meta.id);
    return Err(fill_text(kInjectContextFailedText, {injected.error().display()}));
  }
  return StartedContinuation{meta.id, artifact.artifact_id, true, meta.working_dir,
                             meta.kind == SessionKind::General};
}

}  // namespace kelvane::session_continuity
