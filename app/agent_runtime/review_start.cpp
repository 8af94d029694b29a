/*
 * Starts a review of a session's changes and shapes its texts, progress events and results.
 * review_start resolves the request, takes the session's edit lock, refuses a busy session or one
 * with an active goal, and builds a snapshot of the diff. A snapshot over the limits first comes
 * back as a request for confirmation, tied to the diff's hash. Otherwise the review is registered,
 * its provider built, and a job handed over that reports back through callbacks into the registry
 * and the session store.
 */
#include "app/agent_runtime/review_start.h"

#include <mutex>
#include <utility>

#include "app/agent_runtime/provider_choice.h"
#include "app/frontend_events/event_names.h"
#include "app/sessions/session_service.h"
#include "app/workspace/project_ids.h"
#include "engine/toolkit/json.h"

namespace kelvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
using kernel_host::run_prep::AgentRequest;
using vintrel::json::Json;
using workspace::DiffScope;

std::string new_review_id() {
  return "rev-" + workspace::random_id();
}

// The default window replaces only a missing value; one that is present is used as it stands.
review::ReviewSettings review_settings(const AgentRequest& request) {
  review::ReviewSettings settings;
  settings.model = request.model;
  settings.context_window = request.context_window.value_or(kReviewDefaultContextWindow);
  return settings;
}

}  // namespace

// A started review gives only its id. The size, reason and hash are sent just for a confirmation,
// where the front end needs them to ask the user.
Json to_json(const ReviewStartResult& result) {
  if (result.kind == ReviewStartResult::Kind::Started) {
    return Json{{"kind", "started"}, {"reviewId", result.review_id}};
  }
  return Json{{"kind", "needsConfirmation"}, {"reviewId", result.review_id},
              {"files", result.files},       {"diffBytes", result.diff_bytes},
              {"reason", result.reason},     {"diffHash", result.diff_hash}};
}

// Rebuilds the command text that stands for the user's message: a branch "main" gives "/review
// main", and any scope not tested here gives a bare "/review".
std::string review_user_text(const DiffScope& scope) {
  if (std::holds_alternative<DiffScope::Staged>(scope.value)) return "/review staged";
  if (const auto* branch = std::get_if<DiffScope::Branch>(&scope.value)) {
    return "/review " + branch->branch;
  }
  if (const auto* commit = std::get_if<DiffScope::Commit>(&scope.value)) {
    return "/review " + commit->sha;
  }
  return "/review";
}

// The result is never empty, so a snapshot always has at least one root to look at.
std::vector<review::ReviewRepoRef> review_roots_for(const AgentRegistry& registry,
                                                    const AgentRequest& request,
                                                    const fs::path& working_dir) {
  std::vector<review::ReviewRepoRef> roots;
  // The scope is resolved from the request's own project and folders; working_dir serves only the
  // fallback below.
  const auto scope =
      registry.resolve_scope_for(request.project_id, request.working_dir, request.group_dir);
  if (scope) {
    for (const workspace::ProjectRoot& root : scope->accessible_roots) {
      // Roots that are not available are left out, which can leave the list empty even though the
      // scope was resolved.
      if (!root.available) continue;
      roots.push_back({root.folder_id, root.path, root.name, root.is_task_root});
    }
  }
  // Covers both an unresolved scope and one whose roots were all skipped. The working folder then
  // stands alone, marked as the task root and without a folder id.
  if (roots.empty()) {
    std::string name = working_dir.filename().string();
    // A path such as "/" or one ending in a separator has no filename, so a fixed name is used.
    if (name.empty()) name = "workspace";
    roots.push_back({"", working_dir, std::move(name), true});
  }
  return roots;
}

review::ProgressSink review_progress_sink(const AgentRegistry& registry, std::string session_id,
                                          std::string working_dir) {
  // The emitter is bound to the session and folder once, and each text is copied into the event
  // because the view may not last.
  return [emit = registry.make_emit(session_id, working_dir)](std::string_view text) {
    emit(frontend_events::kAgentReviewProgress, Json{{"text", std::string(text)}});
  };
}

review::ProgressSink repo_review_progress_sink(const AgentRegistry& registry,
                                               std::string session_id, std::string working_dir,
                                               std::string repo_name) {
  // The name is moved into the closure, so every text carries its repository: "api" and "reading"
  // give "api · reading".
  return [emit = registry.make_emit(session_id, working_dir),
          repo_name = std::move(repo_name)](std::string_view text) {
    emit(frontend_events::kAgentReviewProgress,
         Json{{"text", repo_name + " · " + std::string(text)}});
  };
}

// Asking for confirmation is a success of its own kind, not an error. The cancel token passed in
// covers only the resolving of the request; the review gets its own.
vintrel::Result<ReviewStartResult, AppError>
review_start(AgentRegistry& registry, const StartServices& services,
             kernel_host::run_prep::RunPrepServices& prep, std::string_view session_id,
             std::string_view working_dir, const ReviewRequest& request,
             const vintrel::CancellationToken& cancel) {
  // Done before the lock is taken, so the session's edit lock is not held while the request is
  // resolved.
  auto prepared = kernel_host::run_prep::resolve_agent_request(
      prep, std::string(session_id), std::string(working_dir), {}, std::nullopt, cancel);
  if (!prepared) return vintrel::Err(AppError::msg(prepared.error()));
  const AgentRequest& agent_request = *prepared;

  // The shared pointer is kept in a local so that the mutex lives as long as it is held; the
  // guard, declared after it, is released first.
  const std::shared_ptr<SessionLock> lock = registry.session_edit_lock(session_id);
  // Held until the function returns, so that the busy check and the registering of the review are
  // one step for everyone who takes the same lock.
  std::lock_guard held(*lock);
  if (registry.is_session_busy(session_id)) return vintrel::Err(AppError::msg(kReviewWhileBusy));
  if (registry.has_active_goal(session_id)) return vintrel::Err(AppError::msg(kReviewWhileGoal));
  VINTREL_TRY(fs::path folder, AgentRegistry::resolve_working_dir(working_dir));

  static review::UnavailableReviewJobs unavailable;
  review::ReviewJobs& jobs = services.review_jobs ? *services.review_jobs : unavailable;
  auto snapshot =
      jobs.build_snapshot(review_roots_for(registry, agent_request, folder),
                          review::group_session_files(request.session_files), request.scope);
  if (!snapshot) return vintrel::Err(AppError::msg(snapshot.error()));

  // The id is made before the size check because a confirmation is issued under it too. A
  // confirmed second call gets a new id.
  std::string review_id = new_review_id();
  if (auto exceeded = review::check_scope(*snapshot, review::kReviewLimits)) {
    // The token is consumed only when the limits are exceeded and one was sent. It is checked
    // against the hash of the snapshot just built, so it is the present diff that must have been
    // approved.
    const bool confirmed = request.confirm_token &&
                           registry.consume_review_authorization(session_id, *request.confirm_token,
                                                                 snapshot->diff_hash);
    if (!confirmed) {
      registry.issue_review_authorization(session_id, review_id, snapshot->diff_hash);
      // Nothing has been registered yet, so this return needs no clean-up. The id is moved only
      // after the authorization has been issued.
      return ReviewStartResult{.kind = ReviewStartResult::Kind::NeedsConfirmation,
                               .review_id = std::move(review_id),
                               .files = exceeded->files,
                               .diff_bytes = exceeded->diff_bytes,
                               .reason = std::move(exceeded->reason),
                               .diff_hash = snapshot->diff_hash};
    }
  }

  // Both the registry and the job receive this token, which is how a review can be cancelled after
  // this call has returned.
  vintrel::CancellationToken review_cancel;
  registry.begin_review(session_id, review_cancel);
  registry.set_active_review(session_id, review_id);
  auto built = build_provider_for(agent_request, services.device_id, *services.sorbel);
  if (!built) {
    // The review was registered before the provider was built, so a failed build must take that
    // back or the session would stay marked as under review.
    registry.abandon_review_start(session_id);
    return vintrel::Err(AppError::msg(built.error()));
  }

  // The arguments are views, while the job's callbacks may run after this call; they capture these
  // owned copies instead.
  const std::string id(session_id);
  const std::string dir(working_dir);
  // The snapshot is moved into the job and must not be read afterwards. The review id is copied,
  // since the finished callback and the result both need it. Some callbacks hold the registry by
  // reference, so it has to outlive the job.
  review::ReviewJob job{
      .snapshot = std::move(*snapshot),
      .review_id = review_id,
      .session_id = id,
      .working_dir = folder,
      .user_text = review_user_text(request.scope),
      .provider = built->provider,
      .settings = review_settings(agent_request),
      .cancel = review_cancel,
      .progress = review_progress_sink(registry, id, dir),
      .repo_progress =
          [&registry, id, dir](std::string_view repo) {
            return repo_review_progress_sink(registry, id, dir, std::string(repo));
          },
      .emit = registry.make_emit(id, dir),
      .append_turn = [sessions = registry.sessions(),
                      id](std::string_view request, std::string_view conclusion,
                          std::uint64_t started,
                          std::uint64_t ended) -> vintrel::Result<std::uint64_t, std::string> {
        // The job expects plain text errors, so a missing store and a failed append are both
        // turned into strings. In this callback "request" is the text passed in, not the
        // ReviewRequest outside.
        if (!sessions) return vintrel::Err(std::string("no session store"));
        auto appended = sessions->append_review_turn(id, request, conclusion, started, ended);
        if (!appended) return vintrel::Err(appended.error().display());
        return *appended;
      },
      .finished = [&registry, id, review_id] { registry.finish_review(id, review_id); },
  };
  // No result is taken from this call: progress, the stored turn and the end of the review arrive
  // through the job's callbacks.
  jobs.run_review(std::move(job));
  return ReviewStartResult{.kind = ReviewStartResult::Kind::Started,
                           .review_id = std::move(review_id)};
}

}  // namespace kelvane::agent_runtime
