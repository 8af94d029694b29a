/*
 * Turns a start request into a turn of a running agent, keeping the agent in place while it still
 * matches the request. `agent_start` prepares the request before taking the session's lock, then
 * lets the registry call back under it to compare the settings again and run `ensure_session`.
 * That one either keeps the present run or calls `build_run`, which gathers provider, stored
 * settings, persona, tools, history and goal and spawns the session. The permission values and
 * turn flags that the parts of a run share are created once in `build_run` and handed on from
 * there.
 */
#include "app/agent_runtime/session_start.h"

#include <algorithm>
#include <utility>

#include "app/agent_runtime/run_predicates.h"
#include "app/agent_runtime/run_session.h"
#include "app/chat_message/init_prompt.h"
#include "app/frontend_events/event_names.h"
#include "app/kernel_host/app_telemetry/app_events.h"
#include "app/kernel_host/assembly/assemble.h"
#include "app/kernel_host/assembly/tool_registration.h"
#include "app/kernel_host/driver/agent_session.h"
#include "app/kernel_host/events/emit_coalesce.h"
#include "app/kernel_host/events/tool_origin.h"
#include "app/kernel_host/goal/runtime/goal_controller.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "app/kernel_host/guards/workspace_file_op.h"
#include "app/persona/persona.h"
#include "app/revision_author/revision_author.h"
#include "app/session_store/database.h"
#include "app/sessions/goal_state.h"
#include "app/sessions/session_service.h"
#include "app/ui_preferences/ui_preferences.h"
#include "engine/capabilities/mcp/workspace.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
using session_settings::PermissionMode;

// The provider type reported for a request that brings no provider of the user's own.
constexpr std::string_view kSorbelProviderLabel = "sorbel";
constexpr std::uint64_t kBytesPerKib = 1024;

// The event coalescer of one run: it outlives the agent's session, whose events pass through it.
class CoalescerResources final : public RunResources {
 public:
  CoalescerResources(emit_coalesce::EmitFn downstream, const vintrel::Clock& clock)
      : emitter(std::move(downstream), clock) {}
  emit_coalesce::CoalescingEmitter emitter;
};

// The stored settings an agent is built with; a session that is not stored yet starts from the
// request's. Any other failure to read it fails the start: the request's permission mode may be
// looser than the stored one.
struct StoredSettings {
  PermissionMode mode;
  std::optional<std::string> expert;
  std::optional<std::string> anchor_id;
  // Decides in `build_run` whether history and goal are loaded from the store.
  bool stored = false;
};

// The error is recognised by its displayed text, so it has to arrive unwrapped: with any words
// added around it, a session that is not stored yet could no longer start.
bool is_not_found(const AppError& error) {
  return error.display() == sessions::kSessionNotFound;
}

vintrel::Result<StoredSettings, AppError> stored_settings(const sessions::SessionService& sessions,
                                                          const AgentRequest& request) {
  auto meta = sessions.load(request.working_dir, request.session_id);
  if (!meta) {
    if (!is_not_found(meta.error())) return vintrel::Err(std::move(meta).error());
    return StoredSettings{request.permission_mode, std::nullopt, std::nullopt, false};
  }
  return StoredSettings{meta->permission_mode, meta->expert, meta->anchor_capability_id, true};
}

error_class::AccessMode access_mode(const AgentRequest& request) {
  // The user's own provider wins over the slot, so a request that carries both counts as
  // `OwnProvider`.
  if (request.user_provider) return error_class::AccessMode::OwnProvider;
  if (request.slot_kind == sorbel::kTierPro || request.slot_kind == sorbel::kTierTeam) {
    return error_class::AccessMode::ServiceKey;
  }
  return error_class::AccessMode::Account;
}

std::uint64_t tool_result_cap() {
  const ui_preferences::UiPreferences preferences = ui_preferences::load();
  // The preference is kept in KiB and handed on in bytes, so 64 becomes 65536. Without a
  // preference the result is 0.
  return preferences.tool_result_cap_kib ? *preferences.tool_result_cap_kib * kBytesPerKib : 0;
}

std::optional<persona::AnchoredCapability>
runtime_capability(const StartServices& services, const std::optional<std::string>& anchor_id) {
  if (!anchor_id) return std::nullopt;
  // A resolver given in the services replaces the general lookup. An anchor that does not resolve
  // gives no capability rather than an error, so the session still starts, without that skill and
  // persona.
  auto resolved = services.anchors ? services.anchors->resolve_for_runtime(*anchor_id)
                                   : plugins::capability_anchor::resolve_for_runtime(*anchor_id);
  if (!resolved) return std::nullopt;
  return persona::AnchoredCapability{resolved->display_zh, resolved->skill, resolved->persona};
}

// What a goal's automatic approval may grant unseen: deletions and moves inside these folders.
struct GoalWhitelist {
  GoalWhitelist(vintrel::tools::SensitivePaths paths, std::vector<std::filesystem::path> roots)
      : sensitive(std::move(paths)), scope{.roots = std::move(roots), .sensitive = &sensitive} {}
  // `scope` holds a pointer to this object's own `sensitive`, and a copy's pointer would still
  // lead into the object it was copied from. Deleting the copy also leaves no implicit move, so
  // the object has to be built where it will stay, as `make_shared` does.
  GoalWhitelist(const GoalWhitelist&) = delete;
  GoalWhitelist& operator=(const GoalWhitelist&) = delete;

  vintrel::tools::SensitivePaths sensitive;
  workspace_file_op::WorkspaceScope scope;
};

// The folders a goal's automatic approval may let deletions and moves touch.
std::vector<fs::path> goal_roots(const fs::path& working_dir,
                                 const std::optional<workspace::ProjectScope>& scope) {
  // The working folder is in the list whatever the scope says, and is the only entry without a
  // scope.
  std::vector<fs::path> roots{working_dir};
  if (!scope) return roots;
  for (const workspace::ProjectRoot& root : scope->accessible_roots) {
    if (!root.available) continue;
    // The error code form does not throw: a root that cannot be resolved, for instance because it
    // was removed, is left out and the start goes on. Roots are compared in canonical form, so two
    // spellings of one folder give one entry.
    std::error_code error;
    fs::path canonical = fs::canonical(root.path, error);
    if (!error && std::find(roots.begin(), roots.end(), canonical) == roots.end()) {
      roots.push_back(std::move(canonical));
    }
  }
  return roots;
}

// The MCP server and tool behind a model-visible name, read from the registry of the session's
// folder at each call, so that servers connecting later are known too.
event_map::ToolOrigins mcp_tool_origins(std::shared_ptr<vintrel::mcp::McpWorkspace> workspace) {
  // Without a workspace the result is an empty callback, not one that answers nothing.
  if (!workspace) return nullptr;
  return [workspace =
              std::move(workspace)](std::string_view name) -> std::optional<event_map::ToolOrigin> {
    // The closure owns the workspace but asks it for the registry each time. There may be no
    // registry yet, and the tool then simply has no known origin.
    const auto& registry = workspace->registry();
    if (!registry) return std::nullopt;
    auto alias = registry->tool_alias(name);
    if (!alias) return std::nullopt;
    return event_map::ToolOrigin{std::move(alias->first), std::move(alias->second)};
  };
}

}  // namespace

// Call this with the session's edit lock held: the comparison, the teardown and the installation
// belong together, and another start in between could install a second run.
vintrel::Result<void, AppError>
ensure_session(AgentRegistry& registry, const StartServices& services, const AgentRequest& request,
               const fs::path& working_dir, std::string_view build_key) {
  const std::optional<workspace::ProjectScope> scope =
      registry.resolve_scope_for(request.project_id, request.working_dir, request.group_dir);
  const std::string fingerprint = scope ? scope->fingerprint() : std::string();
  // The revision author goes into the environment overlay every child gets, on every start.
  revision_author::apply_to_process_env();
  const std::uint64_t generation = registry.mcp_generation();
  // The folder, build key, MCP generation and scope fingerprint are the values `build_run` records
  // in a run. If they all still fit, the agent keeps running with its conversation in memory.
  if (registry.run_matches(request.session_id, working_dir, build_key, generation, fingerprint)) {
    return {};
  }
  // The old run goes before the new one is built, so a failing build returns its error with
  // nothing new installed, and a later start has to build again.
  registry.take_down_for_rebuild(request.session_id);
  VINTREL_TRY(AgentRun run, build_run(registry, services, request, working_dir, build_key));
  registry.install_run(request.session_id, std::move(run));
  return {};
}

vintrel::Result<AgentRun, AppError>
build_run(AgentRegistry& registry, const StartServices& services, const AgentRequest& request,
          const fs::path& working_dir, std::string_view build_key,
          std::optional<driver::FrontendEmitter> own_emit) {
  // Scope, fingerprint and generation are worked out here again instead of being passed in, so the
  // run records the values it was really built from.
  const std::optional<workspace::ProjectScope> scope =
      registry.resolve_scope_for(request.project_id, request.working_dir, request.group_dir);
  const std::string fingerprint = scope ? scope->fingerprint() : std::string();
  // The revision author goes into the environment overlay every child gets, on every start.
  revision_author::apply_to_process_env();
  // Read before the MCP workspace is fetched. If the generation moves on during the build, the run
  // carries the older number and the next comparison can notice it; read afterwards, the change
  // would pass as already included.
  const std::uint64_t generation = registry.mcp_generation();

  auto built = build_provider_for(request, services.device_id, *services.sorbel);
  if (!built) return vintrel::Err(AppError::msg(built.error()));
  const sessions::SessionService& store = *registry.sessions();
  VINTREL_TRY(StoredSettings settings, stored_settings(store, request));

  // One set of flags serves the whole run: `in_flight` is both the goal controller's turn lease
  // and the session's turn-running flag, so the two cannot disagree on whether a turn runs.
  auto flags = RunFlags::fresh();
  AgentRun run = AgentRun::with_flags(flags, nullptr, settings.mode);
  const std::optional<persona::AnchoredCapability> capability =
      runtime_capability(services, settings.anchor_id);
  // Declared as a local of its own because `experts` may refer to it until the persona text has
  // been built.
  const plugins::InstalledPluginExperts installed(working_dir);
  const plugins::ExpertCatalog& experts = services.experts ? *services.experts : installed;
  const std::string persona = persona::session_persona_with_capability(
      request.model, /*preview=*/false, settings.expert, capability, experts);

  const std::string working_dir_text = working_dir.string();
  // The plan and confirm gates are given the run's own shared values, so a permission mode changed
  // later reaches them without a rebuild. A base URL that is blank after trimming becomes no host
  // instead of an empty one.
  assembly::HostConfig config{
      .session_id = request.session_id,
      .working_dir = working_dir,
      .model_id = request.model,
      .system_prompt = persona,
      .account_id = request.user_id,
      .provider_type = request.user_provider ? request.user_provider->provider_type
                                             : std::string(kSorbelProviderLabel),
      .provider_host = vintrel::utf8::trim(built->base_url).empty()
                           ? std::nullopt
                           : std::optional<std::string>(built->base_url),
      .sorbel_plan = request.tier_label,
      .reasoning_effort = request.reasoning_effort,
      .project_scope = scope,
      .skill_focus = capability ? std::optional<std::string>(capability->name) : std::nullopt,
      .plan_mode = plan_mode::PlanModeShared(run.plan_mode),
      .confirm_mode = confirm_gate::ConfirmModeShared(run.confirm_mode),
      .tool_result_cap = tool_result_cap(),
      .is_project = request.project_session,
      .app = services.app,
      .session_db = store.db_path(),
  };
  // Set before the preparation below, which takes its MCP side from the config; the same workspace
  // later names the origin of MCP tools in events.
  config.mcp_workspace = registry.session_mcp(working_dir);
  if (services.record_mcp_connect) {
    services.record_mcp_connect(registry.mcp_connect_events(working_dir), request.session_id,
                                request.user_id);
  }
  assembly::Prepared prepared = assembly::prepare_with_mcp(config);

  // The window's sessions coalesce their events for the webview; a session with its own
  // receiver hands them over as they come.
  std::unique_ptr<CoalescerResources> resources;
  driver::FrontendEmitter emit;
  // With a receiver of its own the session leaves `resources` null, and that null is the switch
  // further down: the agent gets no sink and the session no delivery timeout.
  if (own_emit) {
    emit = std::move(*own_emit);
  } else {
    resources = std::make_unique<CoalescerResources>(
        registry.make_emit(request.session_id, request.working_dir), *registry.clock());
    // The emitter lives on the heap, so moving `resources` into the run later does not change its
    // address, and the function handed out here can go on using it.
    emit = resources->emitter.emit_fn();
  }

  std::optional<std::vector<vintrel::kernel::Message>> history;
  // A session that is not stored has nothing to resume. For a stored one a failed load ends the
  // start, because an agent without its history would carry on as if the conversation were empty.
  if (settings.stored) {
    VINTREL_TRY(auto messages, store.load_kernel_messages_for_resume(request.session_id));
    history = std::move(messages);
  }
  auto agent = assembly::assemble({.prepared = std::move(prepared),
                                   .provider = built->provider,
                                   .resume = std::move(history),
                                   .sink = resources ? registry.sink() : nullptr,
                                   .mcp_subscription = &run.catalog},
                                  config);
  if (!agent) return vintrel::Err(AppError::msg(agent.error().message));

  std::optional<goal::GoalControllerInit> goal;
  // Without a stored session there is no goal to load, so `goal` stays empty and the session is
  // spawned without it. A goal that cannot be read fails the start like an unreadable history.
  if (settings.stored) {
    VINTREL_TRY(sessions::GoalState state, store.load_goal_recovering(request.session_id));
    goal = goal::GoalControllerInit{
        .goal = std::move(state.goal),
        .generation = state.goal_generation,
        .session_id = request.session_id,
        .working_dir = request.working_dir,
        .provider = config.provider_type,
        .model = request.model,
        .account = request.user_id,
        .db_path = store.db_path(),
        .emit = emit,
        .clock = registry.clock(),
        .turn_lease = flags.in_flight,
        // The session's own model judges its goal, with that provider's retries.
        .evaluator_model = built->provider,
    };
  }

  const RunPredicates predicates = run_predicates(run.permission);
  const vintrel::capabilities::ProductDirs dirs = persona::product_dirs();
  const vintrel::tools::SensitivePaths sensitive(dirs);
  // Shared ownership lets the callback below keep the whitelist after this function returns, and
  // lets the callback be copied although the whitelist cannot be.
  auto whitelist = std::make_shared<GoalWhitelist>(sensitive, goal_roots(working_dir, scope));
  driver::SessionInputs inputs{
      .session_id = request.session_id,
      .permission_mode_test = predicates.auto_approve_allows,
      .interactive_user_input = true,
      .emit = emit,
      .provider_kind = access_mode(request),
      .tool_origins = mcp_tool_origins(config.mcp_workspace),
      .turn_running = flags.in_flight,
      .turn_ids = flags.turn_ids(request.session_id),
      .journal = registry.journal(),
      .delivery_timeout = resources
                              ? std::optional<vintrel::Duration>(driver::kDesktopDeliveryTimeout)
                              : std::nullopt,
      .auto_grant_guard = {sensitive, working_dir},
      .clock = registry.clock(),
      .goal = std::move(goal),
      .goal_whitelist_test =
          [whitelist](std::string_view tool, std::string_view arguments) {
            return workspace_file_op::is_workspace_file_operation(tool, arguments,
                                                                  whitelist->scope);
          },
  };
  // The emitter, flags and callbacks are all in place before this call, since the spawned session
  // may use them at once. The assembled agent is moved in and must not be used here afterwards.
  run.session = std::make_unique<DriverRunSession>(
      driver::spawn_session(std::move(inputs), std::move(*agent)));
  // The session spawned above still emits through the coalescer, so its ownership passes to the
  // run; left as a local it would be destroyed on return.
  run.resources = std::move(resources);
  // These four values are what a later `ensure_session` compares with its request. A new input
  // that should force a rebuild has to be recorded here and compared there.
  run.scope_fingerprint = fingerprint;
  run.working_dir = working_dir;
  run.build_key = std::string(build_key);
  run.mcp_generation = generation;
  return run;
}

vintrel::Result<void, AppError> ensure_session_locked(AgentRegistry& registry,
                                                      const StartServices& services,
                                                      const AgentRequest& request) {
  // The key, the folder and the build key are settled before the lock is taken, so a request
  // refused for one of them neither waits for the lock nor touches the running agent.
  if (lacks_hosted_key(request)) return vintrel::Err(AppError::msg(kEmptySorbelKey));
  VINTREL_TRY(fs::path working_dir, AgentRegistry::resolve_working_dir(request.working_dir));
  const std::string key = provider_build_key(request);
  // The shared pointer has to outlive `held`, which refers to the lock inside it; locals are
  // destroyed in reverse order, so the unlock comes first.
  const std::shared_ptr<SessionLock> lock = registry.session_edit_lock(request.session_id);
  std::lock_guard held(*lock);
  return ensure_session(registry, services, request, working_dir, key);
}

namespace {

// The content of the last message whose role is "user"; empty when there is none.
std::string_view last_user_text(const std::vector<chat_message::ChatMessage>& messages) {
  // The search runs from the back, so the newest user message wins. The result is a view into
  // `messages` and goes stale once that message is changed or moved.
  const auto last =
      std::find_if(messages.rbegin(), messages.rend(),
                   [](const chat_message::ChatMessage& m) { return m.role == "user"; });
  return last == messages.rend() ? std::string_view() : std::string_view(last->content);
}

// What `agent_start` was given, kept whole so that the request can be prepared again.
struct StartInput {
  std::string session_id;
  std::string working_dir;
  std::vector<chat_message::ChatMessage> messages;
  std::optional<std::vector<vintrel::kernel::ImageContent>> images;
};

// A request ready to start: the folder resolved, the text to send and the provider's build key.
struct PreparedStart {
  AgentRequest request;
  fs::path canonical;
  std::string text;
  std::string key;
};

vintrel::Result<PreparedStart, AppError> prepare_start(kernel_host::run_prep::RunPrepServices& prep,
                                                       const StartInput& input,
                                                       const vintrel::CancellationToken& cancel) {
  // A start may come through here twice, once before the lock and once under it, so `input` is
  // only read and stays whole for the second pass.
  auto prepared = kernel_host::run_prep::resolve_agent_request(
      prep, input.session_id, input.working_dir, input.messages, input.images, cancel);
  if (!prepared) return vintrel::Err(AppError::msg(prepared.error()));
  if (lacks_hosted_key(*prepared)) return vintrel::Err(AppError::msg(kEmptySorbelKey));
  VINTREL_TRY(fs::path canonical, AgentRegistry::resolve_working_dir(prepared->working_dir));
  VINTREL_TRY(std::string text,
              chat_message::resolve_user_send_text(prepared->messages, prepared->images.size()));
  // Taken before the request is moved into the result on the next line.
  std::string key = provider_build_key(*prepared);
  return PreparedStart{std::move(*prepared), std::move(canonical), std::move(text), std::move(key)};
}

// The stored settings a request is prepared from besides the permission mode, which the agent is
// built with from the store itself; none for a session that cannot be read.
struct RunSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> expert;
  std::optional<std::string> anchor_capability_id;
  // This equality decides whether a prepared request is out of date, so another stored setting
  // that shapes the request would need a field here to be noticed.
  bool operator==(const RunSettings&) const = default;
};

std::optional<RunSettings> run_settings(kernel_host::run_prep::RunPrepServices& prep,
                                        std::string_view working_dir, std::string_view session_id) {
  auto meta = prep.load_session(working_dir, session_id);
  // Two empty results compare equal, so a session that cannot be read either time is not prepared
  // twice. One that becomes readable in between differs and is prepared again.
  if (!meta) return std::nullopt;
  return RunSettings{std::move(meta->provider), std::move(meta->model),
                     std::move(meta->reasoning_effort), std::move(meta->expert),
                     std::move(meta->anchor_capability_id)};
}

}  // namespace

void report_image_description(const AgentRegistry& registry, const AgentRequest& request) {
  // Without a count no images were described for this request, and no event is sent.
  if (!request.description_chars) return;
  vintrel::json::Json payload = vintrel::json::Json::object();
  payload["char_count"] = *request.description_chars;
  registry.emit_frontend(frontend_events::kAgentVisionPreprocessSuccess, request.session_id,
                         request.working_dir, std::move(payload));
}

// Everything that can refuse the start comes before or inside `start_turn`. What follows it are
// reports and upkeep for a turn that was accepted, and none of that turns the result into an
// error.
vintrel::Result<void, AppError>
agent_start(AgentRegistry& registry, const StartServices& services,
            kernel_host::run_prep::RunPrepServices& prep, std::string session_id,
            std::string working_dir, std::vector<chat_message::ChatMessage> messages,
            std::optional<std::vector<vintrel::kernel::ImageContent>> images,
            const vintrel::CancellationToken& cancel) {
  // Named, so that it lives until the function returns; an unnamed guard would be gone at the end
  // of this statement.
  const PendingStartGuard pending = registry.begin_pending_start(session_id);
  if (registry.has_active_goal(session_id)) {
    return vintrel::Err(AppError::msg(kStartWhileGoalRuns));
  }
  // Read before a command of the product (such as "/init") is expanded into its prompt.
  const bool slash_command =
      app_telemetry::parse_slash_command(last_user_text(messages)).has_value();
  if (init_prompt::is_pending_init(messages)) {
    // The command needs the session's kind, so the session must already be stored. If it cannot be
    // loaded, the answer is the same refusal a general session gets.
    auto meta = registry.sessions()->load(working_dir, session_id);
    if (!meta) return vintrel::Err(AppError::msg(init_prompt::kGeneralSessionRefusal));
    VINTREL_TRY_VOID(
        init_prompt::authorize_init(meta->kind == session_settings::SessionKind::General));
    // Rewrites the messages in place, so from here on the preparation sees the long prompt instead
    // of the command the user typed.
    init_prompt::expand_init_command(messages);
  }
  // The settings the request is prepared from, read before it is; see below.
  std::optional<RunSettings> prepared_from = run_settings(prep, working_dir, session_id);
  // The arguments are moved away here, so later code must take the session id, folder and messages
  // from `input`.
  const StartInput input{std::move(session_id), std::move(working_dir), std::move(messages),
                         std::move(images)};
  VINTREL_TRY(PreparedStart start, prepare_start(prep, input, cancel));
  // A reference into `start`, not a copy: when the callback below assigns a newly prepared start,
  // this name shows the new request, and the reports at the end describe the one that really ran.
  const AgentRequest& request = start.request;

  // The turn gets its text and images before the callback runs, from the first preparation. The
  // callback receives it by reference so that it can still correct both.
  VINTREL_TRY_VOID(registry.start_turn(
      TurnStart{request.session_id, request.working_dir, start.text, request.images},
      [&](TurnStart& turn) -> vintrel::Result<void, AppError> {
        // The preparation ran before the session's lock. A provider, model or effort stored
        // since (a pick made just before sending) is what this turn runs with, as the
        // permission mode the agent is built with is read under the lock too.
        std::optional<RunSettings> now = run_settings(prep, input.working_dir, input.session_id);
        // If the model was "a" when the request was prepared and "b" was stored meanwhile, the two
        // differ, and the request is prepared again with a build key for "b". Unchanged settings
        // skip this second preparation.
        if (now != prepared_from) {
          VINTREL_TRY(start, prepare_start(prep, input, cancel));
          // The turn still holds the first preparation's text and images, which may not suit the
          // new model, so both are replaced along with the request.
          turn.text = start.text;
          turn.images = start.request.images;
          // Should the callback run again, it compares with the settings last prepared from and
          // not with the first ones.
          prepared_from = std::move(now);
        }
        // Uses `start` as it stands now, so request, folder and build key come from the same
        // preparation.
        return ensure_session(registry, services, start.request, start.canonical, start.key);
      }));
  report_image_description(registry, request);
  // The flag was taken from the text as typed, but it is recorded only now, so a start that was
  // refused is not counted as a use.
  if (slash_command && services.record_use_command) services.record_use_command(request.user_id);
  if (request.anchor_capability_id) {
    auto refreshed = registry.sessions()->refresh_anchor_triple_if_drifted(request.session_id);
    // The turn is already running, so a failed refresh is only logged and the start still
    // succeeds.
    if (!refreshed) {
      vintrel::log::line("capability-anchor", "漂移三元组更新失败：" + refreshed.error().display());
    }
  }
  return {};
}

}  // namespace kelvane::agent_runtime
