// The session registry commands: thin calls on the session store, and the three creations that
// decide a new session's folder, project and capability anchor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/kernel_host/plugins/loader.h"
#include "app/lib/commands/sessions/command_support.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/lib/commands/workspace/handler_support.h"
#include "app/session_settings/session_settings.h"
#include "app/sessions/lifecycle.h"
#include "app/workspace/project_scope.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using session_settings::PermissionMode;
using sessions::SessionService;
using vintrel::json::Json;
using workspace_commands::WorkspaceState;

// Each handler here reads named arguments from the call, passes them to the session store, and
// answers JSON or the store's displayed error text. Handlers that take a session service are
// registered through `with_store`; those that need the project registry go through `with_state`
// and open the store themselves. The creations that read a permission mode check it first, and two
// of them then branch on `capabilityId` between an anchored and a plain creation. An anchored
// creation records its event only after the store has answered with success.
inline constexpr vintrel::i18n::UiText kProjectFolderUnavailable{
    vintrel::i18n::TextKey::ProjectFolderUnavailable};
// Applies only when the call gives no limit; an explicit 0 is passed on as 0.
inline constexpr std::int64_t kDefaultSearchLimit = 50;

// An empty string still counts as a value here; callers for which blank means absent use
// `non_blank` instead.
std::optional<std::string> optional_text(const Call& call, std::string_view key) {
  if (const auto* given = call.args.find<std::string>(key)) return *given;
  return std::nullopt;
}

// The text as given when it is present and not blank after trimming; a blank one counts as none.
std::optional<std::string> non_blank(const Call& call, std::string_view key) {
  auto given = optional_text(call, key);
  // Trimming serves the test alone: " p1 " comes back with its spaces, while "   " gives none.
  if (!given || vintrel::utf8::trim(*given).empty()) return std::nullopt;
  return given;
}

// The keys are the field names the front end receives in the `experts_list` answer, so renaming
// one changes that answer. The body is sent whole with each expert.
Json to_json(const plugins::ExpertSpec& expert) {
  Json out = Json::object();
  out["id"] = expert.id;
  out["plugin_name"] = expert.plugin_name;
  out["name"] = expert.name;
  out["description"] = expert.description;
  out["body"] = expert.body;
  return out;
}

using Events = std::shared_ptr<telemetry_commands::UiEventRecorder>;

// The anchored creations' application event "capability_anchor_set"; recording never fails or
// undoes the creation.
void record_anchor_set(telemetry_commands::UiEventRecorder& events, std::string_view capability_id,
                       const plugins::ResolvedAnchor& anchor,
                       const std::optional<std::string>& source) {
  Json payload{{"capability", capability_id}};
  // An absent domain or source leaves its key out of the payload instead of writing a null.
  if (anchor.domain) payload["domain"] = *anchor.domain;
  if (source) payload["source"] = *source;
  events.record_ui_event_with_payload("capability_anchor_set", payload, std::nullopt);
}

Outcome search(Call& call, const SessionService& service) {
  // The pointer is null when no limit was given. Traced through the cast below: absent gives 50,
  // 20 gives 20, and -1 gives 18446744073709551615.
  const auto* limit = call.args.find<std::int64_t>("limit");
  // The view points into the call's own argument, which outlives the search. Without `workingDir`
  // it stays empty, which is distinct from a given empty string.
  std::optional<std::string_view> folder;
  if (const auto* dir = call.args.find<std::string>("workingDir")) folder = *dir;
  // A negative limit turns into a count beyond SQLite's integers, which the store binds as no
  // limit: what SQLite makes of a negative LIMIT, too.
  const auto effective =
      static_cast<std::uint64_t>(limit != nullptr ? *limit : kDefaultSearchLimit);
  return answer_list(service.search(text_arg(call, "query"), effective, folder));
}

// `permissionMode`, read by the dispatcher as a record and refused with its argument text.
vintrel::Result<PermissionMode, std::string> permission_of(const Call& call) {
  return call.args.decode<PermissionMode>("permissionMode");
}

// Settles folder and project before the store is opened. With `workingDir` "/a" and a `projectId`
// whose registered path is "/b", the session is created in "/b" under that project; with an
// unknown id it is created in "/a" under whatever project the registry names for "/a".
Outcome create_project(Call& call, WorkspaceState& state,
                       telemetry_commands::UiEventRecorder& events) {
  auto mode = permission_of(call);
  if (!mode) return vintrel::Err(std::move(mode).error());
  // A copy, because a project found by id replaces it with its own path.
  std::string folder = text_arg(call, "workingDir");
  std::optional<std::string> project_id;
  bool project_found = false;
  if (auto id = non_blank(call, "projectId")) {
    // An unknown id falls back to the folder's own project, as if none had been given.
    if (auto project = state.workspace().get_by_id(*id)) {
      // A known project whose folder is unavailable refuses the call; only an unknown id takes the
      // fallback.
      if (!project->available) return vintrel::Err(std::string(kProjectFolderUnavailable));
      folder = project->path;
      project_id = project->id;
      project_found = true;
    }
  }
  // Reached for a missing, blank or unknown id, and in all three cases `folder` is still the
  // caller's `workingDir`.
  if (!project_found) project_id = state.workspace().project_id_for_path(folder);

  auto opened = SessionService::open_default();
  if (!opened) return vintrel::Err(opened.error().display());
  const std::optional<std::string> model = optional_text(call, "model");
  // A blank `capabilityId` counts as none, so the call goes on to the plain creation at the end.
  if (auto capability = non_blank(call, "capabilityId")) {
    auto created = opened->create_with_anchor(folder, model, *mode, project_id, *capability);
    if (!created) return vintrel::Err(created.error().display());
    // Comes after the error check, so a failed creation records nothing. The anchor is the one the
    // creation resolved and returned, not the caller's text.
    record_anchor_set(events, *capability, created->anchor, optional_text(call, "anchorSource"));
    return session_store::to_json(created->meta);
  }
  return answer(opened->create(folder, model, *mode, project_id));
}

// The general counterpart of `create_project`: no folder or project is read or passed, but a first
// message may be.
Outcome create_general(Call& call, const SessionService& service,
                       telemetry_commands::UiEventRecorder& events) {
  auto mode = permission_of(call);
  if (!mode) return vintrel::Err(std::move(mode).error());
  const std::optional<std::string> model = optional_text(call, "model");
  const std::optional<std::string> first = optional_text(call, "firstMessage");
  // Views the string held by `first`, which therefore has to stay alive until the creation call
  // returns; a view of a temporary would dangle.
  std::optional<std::string_view> first_message;
  if (first) first_message = *first;
  if (auto capability = non_blank(call, "capabilityId")) {
    auto created = service.create_general_with_anchor(model, *mode, first_message, *capability);
    if (!created) return vintrel::Err(created.error().display());
    record_anchor_set(events, *capability, created->anchor, optional_text(call, "anchorSource"));
    return session_store::to_json(created->meta);
  }
  // The argument order differs from the anchored call above: first message, mode, model here,
  // against model, mode, first message there.
  return answer(service.create_general(first_message, *mode, model));
}

// Unlike `create_project`, a given project id neither changes the folder nor is checked for
// availability, and no capability is read.
Outcome create_project_worktree(Call& call, WorkspaceState& state) {
  auto mode = permission_of(call);
  if (!mode) return vintrel::Err(std::move(mode).error());
  const std::string& folder = text_arg(call, "workingDir");
  // A given id is kept as given, known to the registry or not.
  std::optional<std::string> project_id = non_blank(call, "projectId");
  if (!project_id) project_id = state.workspace().project_id_for_path(folder);
  auto opened = SessionService::open_default();
  if (!opened) return vintrel::Err(opened.error().display());
  // `environmentId` and `startPoint` are not tested for blanks, so an empty string reaches the
  // store as a given value.
  return answer(opened->create_project_worktree_session(
      folder, optional_text(call, "model"), *mode, optional_text(call, "environmentId"),
      optional_text(call, "startPoint"), std::move(project_id)));
}

// The scope is resolved from the stored session's project id, working directory and group
// directory; the caller's `workingDir` only serves to load that session.
Outcome project_scope(Call& call, WorkspaceState& state) {
  auto opened = SessionService::open_default();
  if (!opened) return vintrel::Err(opened.error().display());
  auto meta = opened->load(text_arg(call, "workingDir"), text_arg(call, "sessionId"));
  if (!meta) return vintrel::Err(meta.error().display());
  // This view and the group directory's below point into `meta`, which must outlive the
  // `resolve_scope` call.
  std::optional<std::string_view> project_id;
  if (meta->project_id) project_id = *meta->project_id;
  std::optional<std::string_view> group_dir;
  if (meta->group_dir) group_dir = *meta->group_dir;
  return workspace::to_json(
      state.workspace().resolve_scope(project_id, meta->working_dir, group_dir));
}

Outcome fork(Call& call, const SessionService& service) {
  // No index and index 0 are different requests: an absent `messageIndex` is passed on as none.
  std::optional<std::uint64_t> index;
  if (const auto* given = call.args.find<std::uint64_t>("messageIndex")) index = *given;
  return answer(service.fork(text_arg(call, "sessionId"), text_arg(call, "mode"), index));
}

Outcome forked_from(Call& call, const SessionService& service) {
  auto info = service.forked_from(text_arg(call, "sessionId"));
  if (!info) return vintrel::Err(info.error().display());
  // The result wraps an optional: the check above handles a failed lookup, this one a successful
  // lookup that found no origin, answered as null and not as an error.
  if (!*info) return Json(nullptr);
  return session_store::to_json(**info);
}

Outcome worktree_available(Call& call, const SessionService& service) {
  auto available = service.worktree_available(text_arg(call, "sessionId"));
  if (!available) return vintrel::Err(available.error().display());
  // False is an ordinary answer; only a failed check becomes an error.
  return Json(*available);
}

}  // namespace

// The creation handlers capture `events` by value, so the recorder lives as long as they do. They
// dereference it without a check, so it must not be null.
void register_registry_commands(ipc::HandlerRegistry& handlers, Events events) {
  using workspace_commands::with_state;
  (void)handlers.add("session_list", with_store([](Call& call, const SessionService& service) {
                       return answer_list(
                           service.list_by_working_dir(text_arg(call, "workingDir")));
                     }));
  (void)handlers.add("session_list_by_project",
                     with_store([](Call& call, const SessionService& service) {
                       return answer_list(service.list_by_project(text_arg(call, "projectId")));
                     }));
  (void)handlers.add("session_list_general", with_store([](Call&, const SessionService& service) {
                       return answer_list(
                           service.list_by_kind(session_settings::SessionKind::General));
                     }));
  (void)handlers.add("session_list_pinned", with_store([](Call&, const SessionService& service) {
                       return answer_list(service.list_pinned());
                     }));
  (void)handlers.add("session_search", with_store(search));
  (void)handlers.add("experts_list", [](Call&) -> Outcome {
    // Starting from an array makes the answer an empty list, not null, when no expert is
    // installed.
    Json list = Json::array();
    for (const auto& expert : plugins::installed_plugin_experts(std::nullopt)) {
      list.push_back(to_json(expert));
    }
    return list;
  });
  (void)handlers.add("session_create", with_store([](Call& call, const SessionService& service) {
                       // Reads only `workingDir`: the mode is fixed to accepting edits, and a
                       // `permissionMode` in the call has no effect here.
                       return answer(service.create(text_arg(call, "workingDir"), std::nullopt,
                                                    PermissionMode::AcceptEdits, std::nullopt));
                     }));
  (void)handlers.add("session_create_project",
                     with_state([events](Call& call, WorkspaceState& state) {
                       return create_project(call, state, *events);
                     }));
  (void)handlers.add("session_create_project_worktree", with_state(create_project_worktree));
  (void)handlers.add("session_create_general",
                     with_store([events](Call& call, const SessionService& service) {
                       return create_general(call, service, *events);
                     }));
  (void)handlers.add("session_load", with_store([](Call& call, const SessionService& service) {
                       return answer(
                           service.load(text_arg(call, "workingDir"), text_arg(call, "sessionId")));
                     }));
  (void)handlers.add("session_project_scope", with_state(project_scope));
  (void)handlers.add("session_fork", with_store(fork));
  (void)handlers.add("session_forked_from", with_store(forked_from));
  (void)handlers.add("session_worktree_available", with_store(worktree_available));
  (void)handlers.add("session_rename", with_store([](Call& call, const SessionService& service) {
                       return answer(service.rename(text_arg(call, "workingDir"),
                                                    text_arg(call, "sessionId"),
                                                    text_arg(call, "name")));
                     }));
  (void)handlers.add("session_set_pinned",
                     with_store([](Call& call, const SessionService& service) {
                       // The wanted state is passed explicitly and not toggled, so the caller has
                       // to say true or false.
                       return answer(service.set_pinned(text_arg(call, "sessionId"),
                                                        call.args.get<bool>("pinned")));
                     }));
}

// Only the registry and anchor groups receive `events`, each as its own shared copy of the
// pointer.
void register_session_commands(ipc::HandlerRegistry& handlers, const Events& events) {
  register_registry_commands(handlers, events);
  register_anchor_commands(handlers, events);
  register_view_commands(handlers);
  register_window_and_name_commands(handlers);
  register_preference_commands(handlers);
  register_handoff_commands(handlers);
  register_continuity_commands(handlers);
}

}  // namespace kelvane::session_commands
