// Continuing another agent's session here: the picker's lists (candidates, sizes, last messages,
// better titles), the preview of what a continuation carries over, and the start of the new
// session. Every file and database step runs as one job on the blocking pool; the generation of a
// missing artifact is awaited on the command's own worker, and its progress goes to every window.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/command_helpers/continuity_provider.h"
#include "app/lib/commands/sessions/command_support.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/platform/app_handle.h"
#include "app/session_continuity/artifact_generation.h"
#include "app/session_continuity/artifact_id.h"
#include "app/session_continuity/artifact_store.h"
#include "app/session_continuity/candidates.h"
#include "app/session_continuity/continuation.h"
#include "app/session_continuity/source_previews.h"
#include "engine/toolkit/text.h"

namespace kelvane::session_commands {
namespace {

namespace continuity = session_continuity;
using continuity::ContinuityArtifact;
using ipc::Call;
using ipc::Handler;
using ipc::Outcome;
using session_handoff::SessionSourceRef;
using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;

// The "sourceRef" argument, or the shell's argument error naming it.
Result<SessionSourceRef, std::string> source_ref_arg(const Call& call) {
  auto ref = session_handoff::source_ref_from_json(call.args.get<Json>("sourceRef"));
  if (!ref) return Err(ipc::invalid_args_text(call.spec.name, "sourceRef", ref.error()));
  return ref;
}

Outcome candidates(Call& call) {
  auto filter = continuity::continuity_filter_from_json(call.args.get<Json>("filter"));
  if (!filter) return Err(ipc::invalid_args_text(call.spec.name, "filter", filter.error()));
  return answer_list(run_blocking_job(
      [filter = std::move(filter).value()] { return continuity::list_candidates(filter); }, ""));
}

// A command that reads one source session: `read` of the "sourceRef" argument, on the pool.
template <class Read>
Handler reading_source(Read read) {
  return [read](Call& call) -> Outcome {
    auto ref = source_ref_arg(call);
    if (!ref) return Err(std::move(ref).error());
    return answer(run_blocking_job([ref = std::move(ref).value(), read] { return read(ref); }, ""));
  };
}

Outcome display_titles(Call& call) {
  std::vector<continuity::SessionContinuityDisplayTitleRequest> requests;
  for (const Json& item : call.args.get<Json>("requests")) {
    auto request = continuity::display_title_request_from_json(item);
    if (!request) return Err(ipc::invalid_args_text(call.spec.name, "requests", request.error()));
    requests.push_back(std::move(request).value());
  }
  using Titles = std::vector<continuity::SessionContinuityDisplayTitle>;
  return answer_list(run_blocking_job(
      [requests = std::move(requests)]() -> Result<Titles, std::string> {
        return continuity::display_titles_for(requests);
      },
      ""));
}

struct ContinuityArgs {
  SessionSourceRef ref;
  std::optional<std::string> model_hint;
  std::optional<std::string> provider_hint;
};

Result<ContinuityArgs, std::string> continuity_args(const Call& call) {
  auto ref = source_ref_arg(call);
  if (!ref) return Err(std::move(ref).error());
  return ContinuityArgs{std::move(ref).value(), optional_text(call, "modelHint"),
                        optional_text(call, "providerHint")};
}

// The stored artifact while it is fresh and made by the hinted model; else one generated now,
// with "collecting", then "generating" for each streamed piece and "retrying" before a second
// attempt sent to every window under the source's candidate id.
Result<ContinuityArtifact, std::string> obtain_artifact(const Call& call,
                                                        const ContinuityArgs& args) {
  auto fresh =
      run_blocking_job([ref = args.ref] { return continuity::load_fresh_artifact(ref); }, "");
  if (!fresh) return Err(std::move(fresh).error());
  if (*fresh && continuity::artifact_matches_model_hint(**fresh, args.model_hint)) {
    return std::move(**fresh);
  }

  auto state = gui::shell_state_of(call);
  if (!state) return Err(std::move(state).error());
  auto handle = platform::platform_handle_of(call);
  if (!handle) return Err(std::move(handle).error());
  events::EventEmitter& windows = (*handle)->platform();
  const std::string candidate_id =
      continuity::artifact_id_for_parts(args.ref.tool, args.ref.source_path);
  gui::emit_continuity_progress(windows, candidate_id, "collecting", "");

  auto chosen = run_blocking_job(
      [&shell = **state, &args] {
        return gui::resolve_continuity_provider(shell.auth_service(), shell.sorbel_service(),
                                                args.model_hint, args.provider_hint);
      },
      "");
  if (!chosen) return Err(std::move(chosen).error());

  const continuity::ContinuityProgress progress = [&](std::optional<std::string_view> text) {
    gui::emit_continuity_progress(windows, candidate_id, text ? "generating" : "retrying",
                                  text.value_or(""));
  };
  return continuity::get_or_generate_artifact_in(chosen->provider, args.ref, &progress,
                                                 args.model_hint);
}

Outcome preview(Call& call) {
  auto args = continuity_args(call);
  if (!args) return Err(std::move(args).error());
  auto artifact = obtain_artifact(call, *args);
  if (!artifact) return Err(std::move(artifact).error());
  return to_json(continuity::preview_view(*artifact));
}

Outcome start(Call& call) {
  auto args = continuity_args(call);
  if (!args) return Err(std::move(args).error());
  auto artifact = obtain_artifact(call, *args);
  if (!artifact) return Err(std::move(artifact).error());
  auto state = gui::shell_state_of(call);
  if (!state) return Err(std::move(state).error());
  // A continued project session belongs to the project of its folder, as a new one does.
  const continuity::ProjectOf project_of =
      [&workspace = (*state)->workspace_service()](std::string_view folder) {
        return workspace.project_id_for_path(folder);
      };
  return answer(run_blocking_job(
      [&]() -> Result<continuity::StartedContinuation, std::string> {
        auto service = sessions::SessionService::open_default();
        if (!service) {
          return Err(vintrel::text::fill_text(continuity::kCreateSessionFailedText,
                                              {service.error().display()}));
        }
        return continuity::start_continuation(*service, *artifact, args->model_hint,
                                              args->provider_hint, project_of);
      },
      ""));
}

}  // namespace

void register_continuity_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("session_continuity_candidates", candidates);
  (void)handlers.add("session_continuity_wire_stats", reading_source(&continuity::wire_stats_for));
  (void)handlers.add("session_continuity_tail_preview",
                     reading_source(&continuity::tail_preview_for));
  (void)handlers.add("session_continuity_display_titles", display_titles);
  (void)handlers.add("session_continuity_preview", preview);
  (void)handlers.add("session_continuity_start", start);
}

}  // namespace kelvane::session_commands
