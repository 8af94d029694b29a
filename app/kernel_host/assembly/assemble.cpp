/*
 * Builds a session's agent from the host's settings and the prepared tools: database path and
 * shared state first, then the mounted tools, compaction and limits, the middleware chain, the
 * hook chain and last the resumed messages. State that several parts need (loop and narration
 * state, token cache, hook audit, command hooks) is created once and handed to them through shared
 * pointers. Order matters: a middleware can end the chain before later ones see the call, and the
 * history is read for the skill catalogue before its messages move into the snapshot.
 */
#include "app/kernel_host/assembly/assemble.h"
#include "app/kernel_host/app_telemetry/app_events.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "app/ai_labels/write_metadata.h"
#include "app/kernel_host/events/context_stats.h"
#include "app/kernel_host/guards/app_credential_guard.h"
#include "app/kernel_host/guards/confirm_gate.h"
#include "app/kernel_host/guards/delete_guard.h"
#include "app/kernel_host/guards/dev_guard.h"
#include "app/kernel_host/guards/loop_guard.h"
#include "app/kernel_host/guards/narration_guard.h"
#include "app/kernel_host/guards/open_guard.h"
#include "app/kernel_host/guards/output_truncator.h"
#include "app/kernel_host/guards/plan_mode.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "app/kernel_host/guards/tool_descriptor.h"
#include "app/kernel_host/guards/truncated_args_guard.h"
#include "app/kernel_host/guards/user_input_args_fix.h"
#include "app/kernel_host/hooks/model_identity.h"
#include "app/kernel_host/hooks/project_folders.h"
#include "app/kernel_host/hooks/project_scan.h"
#include "app/kernel_host/hooks/session_date.h"
#include "app/kernel_host/hooks/session_memory.h"
#include "app/kernel_host/hooks/todo_hooks.h"
#include "app/kernel_host/persist/snapshot_hook.h"
#include "app/kernel_host/persist/spill.h"
#include "app/kernel_host/plugins/loader.h"
#include "app/kernel_host/telemetry/hook_audit.h"
#include "app/kernel_host/telemetry/tool_calls.h"
#include "app/kernel_host/telemetry/trajectory.h"
#include "app/session_store/database.h"
#include "app/sessions/session_service.h"
#include "engine/capabilities/cc_hooks/session.h"
#include "engine/capabilities/compaction/overflow_compaction.h"
#include "engine/capabilities/compaction/stub_compaction.h"
#include "engine/capabilities/compaction/token_counter.h"
#include "engine/capabilities/instructions.h"
#include "engine/capabilities/mcp/publication.h"
#include "engine/capabilities/session/session_context.h"
#include "engine/capabilities/skills/skill_catalog.h"
#include "engine/capabilities/skills/skill_dirs.h"
#include "engine/capabilities/skills/skill_registry.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/approval/open_file_gate.h"
#include "engine/capabilities/tools/approval/sensitive_path_gate.h"
#include "engine/capabilities/tools/approval/write_gate.h"
#include "engine/capabilities/tools/arg_repair_middleware.h"
#include "engine/capabilities/tools/coding_tools/coding_tool_set.h"
#include "engine/capabilities/tools/parallel_edit/parallel_edit.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/capabilities/tools/todowrite.h"
#include "engine/kernel/reasoning_effort.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::assembly {
namespace {

namespace fs = std::filesystem;
namespace kernel = vintrel::kernel;
using context_stats::TokenizerKind;

// The second of the two project folders searched for the memory file; the first takes its name
// from the product directories.
constexpr std::string_view kProjectMemoryDir = ".kelvane";
constexpr std::string_view kMemoryFileName = "memory.md";

// Counts with the model's own tokenizer through the agent's one cache, which the context
// statistics share; other models count by the engine's estimate.
class ContextTokenCounter final : public vintrel::compaction::TokenCounter {
 public:
  ContextTokenCounter(TokenizerKind kind, std::shared_ptr<context_stats::TokenCache> cache)
      : kind_(kind), cache_(std::move(cache)) {}

  // `count` is const but fills the shared cache, so the lock is held for the whole estimate; the
  // context statistics hold the same cache object.
  std::size_t count(const kernel::Message& message) const override {
    std::lock_guard guard(cache_->mutex);
    return context_stats::estimate_context_tokens(message, kind_, cache_->counts);
  }

 private:
  TokenizerKind kind_;
  std::shared_ptr<context_stats::TokenCache> cache_;
};

// The available folders of the project, in scope order.
std::vector<fs::path> workspace_roots(const std::optional<workspace::ProjectScope>& scope) {
  // No scope and a scope without available folders give the same empty list, which the gates and
  // the delete guard then receive.
  std::vector<fs::path> roots;
  if (!scope) return roots;
  for (const workspace::ProjectRoot& root : scope->accessible_roots) {
    if (root.available) roots.emplace_back(root.path);
  }
  return roots;
}

// The workspace roots canonicalised, without the ones that cannot be and without repeats.
std::vector<fs::path> delete_roots(const std::vector<fs::path>& roots) {
  // The `error_code` overload keeps a missing or unreadable folder from throwing; it is left out.
  // Comparing canonical paths makes two links to one folder a single root, and the first one's
  // place in the order is kept.
  std::vector<fs::path> out;
  for (const fs::path& root : roots) {
    std::error_code error;
    fs::path canonical = fs::canonical(root, error);
    if (error) continue;
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(canonical);
  }
  return out;
}

// A path with a trailing slash has an empty file name: "/work/app/" falls back to its parent path
// "/work/app" and gives "app". For "/" both attempts are empty and the label is "project".
std::string project_label(const fs::path& working_dir) {
  std::string name = vintrel::utf8::decode_lossy(working_dir.filename().string());
  if (name.empty())
    name = vintrel::utf8::decode_lossy(working_dir.parent_path().filename().string());
  return name.empty() ? std::string("project") : name;
}

// The two maxima are taken independently, so they may come from different messages: (turn 3,
// request 9) and (turn 4, request 7) give {4, 9}. Messages without meta are passed over, and none
// at all gives {0, 0}.
std::pair<std::uint64_t, std::uint64_t> largest_ids(const std::vector<kernel::Message>& messages) {
  std::uint64_t turn = 0;
  std::uint64_t request = 0;
  for (const kernel::Message& message : messages) {
    if (!message.meta) continue;
    turn = std::max(turn, message.meta->turn_id);
    request = std::max(request, message.meta->request_id);
  }
  return {turn, request};
}

// MCP tools come from the configured servers under names not known beforehand, so the
// classification warnings leave them out.
bool is_mcp_name(std::string_view name) {
  return name.starts_with("mcp__");
}

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Gives a resumed history the current persona. Only the first system message with the persona
// prefix is replaced, and as a whole; other system messages stay. An empty persona changes
// nothing, and a history without such a message does not gain one.
void replace_stale_persona(std::vector<kernel::Message>& messages, std::string_view persona) {
  if (persona.empty()) return;
  for (kernel::Message& message : messages) {
    if (message.role == kernel::Role::System && message.text.starts_with(kPersonaPrefix)) {
      message.text = std::string(persona);
      return;
    }
  }
}

// Builds the text the skills are ranked against: focus, then instructions, then user messages from
// newest to oldest, so recent requests come in before the byte limit stops the walk.
std::string skill_ranking_text(std::optional<std::string_view> focus, std::string_view instructions,
                               const std::vector<kernel::Message>& history) {
  // These are views into the arguments, copied only when the text is joined below, so neither
  // argument may change in between.
  std::vector<std::string_view> parts{instructions};
  std::size_t taken = 0;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role != kernel::Role::User) continue;
    // The limit is tested before a message is added, so messages stay whole and the last one may
    // run past it. Were the limit 100, messages of 60, 70 and 10 bytes would give the first two,
    // 130 bytes in all. The instructions do not count towards it.
    if (taken >= kSkillRankingBytes) break;
    parts.push_back(it->text);
    taken += it->text.size();
  }
  std::string text;
  // A focus of white space alone is treated like no focus, which avoids an empty first line.
  const std::string_view trimmed = focus ? vintrel::utf8::trim(*focus) : std::string_view();
  if (!trimmed.empty()) {
    text.append(trimmed);
    text += '\n';
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += '\n';
    text.append(parts[i]);
  }
  return text;
}

// Runs two independent checks, plan-mode lists first and descriptors second, so a tool missing
// from both gives two lines. The result is only text; the caller decides where it goes.
std::vector<std::string> unclassified_tool_warnings(const std::vector<std::string>& tool_names) {
  std::vector<std::string> lines;
  for (const std::string& raw : tool_names) {
    const std::string_view name = vintrel::utf8::trim(raw);
    if (is_mcp_name(name)) continue;
    if (!listed(plan_mode::kPlanAllowedTools, name) && !listed(plan_mode::kPlanDeniedTools, name)) {
      lines.push_back("[plan_policy] 工具 `" + std::string(name) +
                      "` 未在计划模式名单中：请在 kernel_host::plan_policy 的 PLAN_ALLOWED 或 "
                      "PLAN_DENIED 里显式归类（判断它是否会写文件 / 启动进程）");
    }
  }
  // Separate from the loop above because a tool may be on a plan-mode list and still lack a
  // descriptor.
  for (const std::string& raw : tool_names) {
    const tool_descriptor::ToolDescriptor descriptor = tool_descriptor::describe_tool(raw);
    if (is_mcp_name(descriptor.name) || descriptor.known) continue;
    lines.push_back(
        "[tool_descriptor] 工具 `" + descriptor.name +
        "` 未在 describe_tool 中归类：请在 kernel_host::tool_descriptor 的 describe_tool "
        "里补一个分支（判断它的 category / 是否只读 / 是否需要审批）。漏归类会让它落进 `known: "
        "false` —— `should_auto_approve` 对此一律返回 false,该工具若 risk 为 Risky "
        "就会在所有权限档（含「完全访问权限」）下都要人工审批，且表面看不出原因；遥测与渲染策略也按"
        "未知处理");
  }
  return lines;
}

vintrel::Result<kernel::Agent, kernel::AgentBuildError> assemble(AssemblyInputs inputs,
                                                                 const HostConfig& config) {
  // An explicit database path wins over the default one. Failure is reported here, before any tool
  // is registered or subscription started, so nothing has to be undone.
  auto db_path = config.session_db ? vintrel::Result<fs::path, errors::AppError>(*config.session_db)
                                   : session_store::session_db_path();
  if (!db_path) return vintrel::Err(kernel::AgentBuildError{db_path.error().display()});
  const fs::path& working_dir = config.working_dir;
  const std::string working_dir_text = vintrel::utf8::decode_lossy(working_dir.string());
  // A configured 0 means the default, not "no limit". The resolved value goes to both the spill
  // middleware and the builder, which must agree on it.
  const std::uint64_t cap =
      config.tool_result_cap != 0 ? config.tool_result_cap : spill::kDefaultCapBytes;
  // Compaction and the parallel-edit sub-agents use this provider; without a separate one they
  // share the session's main provider.
  std::shared_ptr<kernel::LlmProvider> auxiliary =
      inputs.auxiliary_provider ? inputs.auxiliary_provider : inputs.provider;
  const vintrel::capabilities::ProductDirs dirs = persona::product_dirs();
  const vintrel::tools::SensitivePaths sensitive(dirs);
  const std::vector<fs::path> roots = workspace_roots(config.project_scope);

  // Each of these two objects goes to a middleware and to a hook further down. Separate instances
  // would leave the hook working on state its middleware never sees.
  auto loop_shared = std::make_shared<loop_guard::LoopGuardShared>();
  auto narration_shared = std::make_shared<narration_guard::NarrationLoopShared>();
  const TokenizerKind tokenizer = context_stats::tokenizer_kind_for_model(config.model_id);
  auto token_cache = std::make_shared<context_stats::TokenCache>();

  // parallel_edit_files: its sub-agents get a coding tool set of their own.
  Prepared& prepared = inputs.prepared;
  // A registry apart from the session's own: the sub-agents get only the coding tools, without
  // vision, and not `parallel_edit_files` itself.
  vintrel::kernel::ToolRegistry sub_agent_tools;
  vintrel::tools::register_coding_tools_with_vision(sub_agent_tools, /*vision=*/false, dirs);
  prepared.registry.register_tool(std::make_shared<vintrel::tools::ParallelEditTool>(
      [auxiliary] { return auxiliary; },
      vintrel::tools::sub_agent_tool_factory(std::move(sub_agent_tools)), sensitive,
      std::make_shared<const kernel::SharedWorkingDir>(working_dir)));
  // Mounting goes by this list of names, so the registration alone would not offer the tool to the
  // model. The name must be added before the mount below.
  prepared.tool_names.emplace_back("parallel_edit_files");

  // Besides the mounted tools this returns the publisher through which MCP tools are added later,
  // after the builder has already taken the mounted set.
  auto [mounted, publisher] = prepared.registry.mount_updatable(prepared.tool_names);
  if (config.mcp && config.mcp_workspace) {
    // What the workspace has listed so far, then every later catalogue while the session runs.
    const vintrel::mcp::CatalogVersion current = config.mcp_workspace->catalog();
    // Version 0 means no catalogue has been listed yet, so there is nothing to publish; the
    // subscription below is still started.
    if (current.version != 0) {
      vintrel::mcp::publish_mcp_tools(*current.catalog, config.mcp_workspace->registry(),
                                      prepared.registry, prepared.tool_names, publisher);
    }
    // Started only when the caller supplies a place to keep the subscription, which then owns it.
    // It is given the version read above, not a fresh one, so a catalogue that arrives in between
    // is not passed over.
    if (inputs.mcp_subscription != nullptr) {
      *inputs.mcp_subscription = std::make_unique<vintrel::mcp::CatalogSubscription>(
          vintrel::mcp::spawn_catalog_subscriber(config.mcp_workspace, prepared.registry,
                                                 prepared.tool_names, publisher, current.version));
    }
  }
  kernel::AgentBuilder builder =
      kernel::AgentBuilder().provider(inputs.provider).tools(std::move(mounted));
  builder.system_prompt = config.system_prompt;
  builder.working_dir = working_dir;

  // Shares its cache with the context statistics hook added near the end, so compaction and the
  // displayed statistics rest on the same counts.
  auto counter = std::make_shared<const ContextTokenCounter>(tokenizer, token_cache);
  builder = std::move(builder).compaction(std::make_shared<vintrel::compaction::OverflowCompaction>(
      vintrel::compaction::OverflowCompaction(vintrel::compaction::StubCompaction{}, auxiliary)
          .with_token_counter(counter)));

  builder.compact_threshold = config.compaction_ratio;
  builder.max_continuations = config.continuation_limit;
  builder.idle_timeout = config.idle_time_limit;
  builder.first_event_timeout = config.first_event_time_limit;
  builder.retry_budget = config.retry_budget;
  builder.retry_idle_cap = kRetryIdleCap;
  builder.tool_result_cap = cap;
  builder.keep_partial_on_cancel = true;
  builder.request_options.reasoning_effort =
      vintrel::kernel::reasoning_effort_from_config(config.reasoning_effort);

  // The middleware chain, in `kMiddlewareOrder`.
  const auto add = [&builder](std::shared_ptr<kernel::ToolMiddleware> middleware) {
    // The builder's methods consume it and return the new one, so the result must be assigned
    // back. The order of the `add` calls is the order of the chain.
    builder = std::move(builder).middleware(std::move(middleware));
  };
  // Stands before the repair step so that it sees the arguments as the model sent them; after a
  // repair, a call that was cut off could look complete.
  add(std::make_shared<truncated_args_guard::TruncatedArgsGuard>());
  add(std::make_shared<vintrel::tools::RepairToolArgsMiddleware>());
  add(std::make_shared<user_input_args_fix::RequestUserInputArgsFix>());
  add(std::make_shared<spill::SpillMiddleware>(config.session_id, cap));
  add(std::make_shared<output_truncator::OutputTruncator>());
  add(std::make_shared<telemetry::TelemetryMiddleware>(config.session_id, config.account_id));
  // The callback keeps its own copy of the session id because the middleware outlives this
  // function, while `config` is only borrowed.
  add(std::make_shared<loop_guard::LoopGuardMiddleware>(
      loop_shared, [session_id = config.session_id](std::string_view tool) {
        app_telemetry::record_loop_guard_hit(tool, session_id, std::nullopt);
      }));
  add(std::make_shared<narration_guard::NarrationLoopMiddleware>(narration_shared));
  add(std::make_shared<plan_mode::PlanModeGate>(config.plan_mode));
  add(std::make_shared<app_credential_guard::AppCredentialGuard>(
      app_credential_guard::AppCredentialGuard::Paths::for_session(working_dir)));
  // Two conditions are nested here: the browser guard applies to every app session, the dev-server
  // guard only to app sessions that belong to a project.
  if (config.app) {
    add(std::make_shared<open_guard::ExternalBrowserGuard>());
    if (config.is_project) add(std::make_shared<dev_guard::DevServerBashGuard>());
  }
  // The gates a command hook's "allow" must still pass: they follow the hooks in the chain, and
  // the hooks ask them themselves when they allow a call (an allow ends the chain).
  const std::vector<std::shared_ptr<kernel::ToolMiddleware>> guards = {
      std::make_shared<vintrel::tools::OpenFileWorkspaceGate>(
          vintrel::tools::OpenFileWorkspaceGate::pinned_with_roots(working_dir, roots)),
      std::make_shared<vintrel::tools::SensitivePathGate>(sensitive, working_dir),
      std::make_shared<ai_labels::AiWriteMetadataMiddleware>(working_dir, roots),
      std::make_shared<confirm_gate::ConfirmEditsGate>(config.confirm_mode),
      std::make_shared<vintrel::tools::WriteApprovalGate>(
          vintrel::tools::WriteApprovalGate::pinned_with_roots(working_dir, sensitive, roots)),
      std::make_shared<delete_guard::DeleteApprovalGuard>(delete_roots(roots), working_dir)};
  // The user's command hooks. They are installed even while no hook is configured: the object
  // follows the hooks files, so a file added, edited or trusted while the session runs takes
  // effect at its next prompt or tool call.
  const auto command_hooks = std::make_shared<vintrel::cc_hooks::CCExternalHooks>(
      vintrel::cc_hooks::CCExternalHooks::load_with_extra(
          working_dir, dirs.home, plugins::plugin_command_hooks(working_dir))
          .with_session_id(config.session_id)
          .with_guards(guards));
  // Stays an empty function when there is no sink. Otherwise it owns copies of the session id and
  // folder text, since it is called long after this function has returned.
  hook_audit::EventSink audit_sink;
  if (inputs.sink) {
    audit_sink = [sink = inputs.sink, session = config.session_id,
                  working_dir_text](std::string_view name, vintrel::json::Json payload) {
      sink->agent_event(name, session, working_dir_text, payload);
    };
  }
  const auto audit =
      std::make_shared<hook_audit::HookAuditState>(config.session_id, std::move(audit_sink));
  // The two audit parts enclose the command hooks and share one state, so nothing may be added
  // between them. When the hooks end the chain, the second part is not reached.
  add(std::make_shared<hook_audit::HookAuditPre>(audit));
  add(command_hooks);
  add(std::make_shared<hook_audit::HookAuditPost>(audit));
  // The very objects the command hooks hold, so a call meets the same gates whether a hook allows
  // it or it travels down the chain.
  for (const auto& guard : guards) add(guard);
  // Last in the chain, so the approval step sees only calls that the guards and gates before it
  // have passed on.
  add(std::make_shared<vintrel::tools::ApprovalMiddleware>(
      vintrel::tools::ApprovalMiddleware::in_memory()));

  // The hook chain, in `kHookOrder`.
  const auto hook = [&builder](std::shared_ptr<kernel::LifecycleHooks> hook) {
    builder = std::move(builder).hook(std::move(hook));
  };
  const std::vector<kernel::Message> no_history;
  // A reference, not a copy: it is valid for the ranking below but must not be read once the
  // resumed messages are moved out. The named empty vector gives it something to refer to in a new
  // session.
  const std::vector<kernel::Message>& history = inputs.resume ? *inputs.resume : no_history;
  hook(std::make_shared<loop_guard::LoopGuardClearHook>(loop_shared));
  hook(std::make_shared<narration_guard::NarrationLoopHook>(narration_shared));
  hook(std::make_shared<plan_mode::PlanModeReminderHook>(config.plan_mode));
  hook(std::make_shared<hooks::SessionDateHook>());
  // One memory file for the user, in the home folder, and two candidate places for the project's,
  // both below the working folder.
  hook(std::make_shared<hooks::SessionMemoryHook>(
      project_label(working_dir),
      hooks::SessionMemoryFiles{
          .user_file = dirs.home / kMemoryFileName,
          .project_files = {working_dir / dirs.project_dir_name / kMemoryFileName,
                            working_dir / kProjectMemoryDir / kMemoryFileName}}));
  hook(std::make_shared<vintrel::session::SessionContextHook>(working_dir, dirs.home));
  // The hook is installed without a project scope too, then with no block to show, so the chain
  // keeps its shape.
  hook(std::make_shared<project_folders::ProjectFoldersHook>(
      config.project_scope ? project_folders::render_block(*config.project_scope) : std::nullopt));
  // Within this function the instructions serve only to rank the skills.
  const std::string instructions =
      vintrel::capabilities::instructions::render_instructions(dirs.home, working_dir);
  const auto skills = vintrel::skills::SkillRegistry::load(
      vintrel::skills::skill_discovery_roots(working_dir, plugins::plugin_asset_dirs(working_dir)));
  // The catalogue is rendered once, here, from the focus and history known at the start; later
  // messages do not reorder it.
  hook(std::make_shared<vintrel::skills::SkillCatalogHook>(skills.render_catalog_prioritizing(
      skill_ranking_text(config.skill_focus, instructions, history))));
  hook(std::make_shared<hooks::SessionProjectScanHook>(working_dir));
  hook(std::make_shared<hooks::ModelIdentityHook>(config.model_id));
  if (vintrel::tools::todo_tool_enabled()) {
    hook(std::make_shared<todo_hooks::TodoHook>());
    hook(std::make_shared<todo_hooks::TodoEagerHook>(
        todo_hooks::todo_eager_settings_from_env(config.model_id, config.provider_type)));
  }
  // The user's turn-complete hooks run before the turn is saved and its files are captured, so
  // what they change is part of the turn's record.
  hook(command_hooks);
  hook(std::make_shared<hook_audit::HookAuditTurnGuard>(audit));
  // Takes the database path by move, so `db_path` must not be used after this point.
  auto snapshots = std::make_shared<snapshot_hook::SqliteSnapshotHook>(
      config.session_id, working_dir_text, sessions::SessionService(std::move(*db_path)));
  hook(snapshots);
  // The same object serves as hook and as compaction checkpoint, so both write through one session
  // service.
  builder = std::move(builder).compaction_checkpoint(snapshots);
  telemetry::SessionEventEmitter emitter;
  if (inputs.sink) {
    emitter = [sink = inputs.sink, session = config.session_id,
               working_dir_text](std::string_view name, const vintrel::json::Json& payload) {
      sink->agent_event(name, session, working_dir_text, payload);
    };
  }
  hook(std::make_shared<telemetry::TrajectoryHook>(telemetry::TrajectoryFacts{
      .session_id = config.session_id,
      .model = config.model_id,
      .provider = config.provider_type,
      .provider_host = config.provider_host,
      .sorbel_plan = config.sorbel_plan,
      .account_id = config.account_id,
      .emitter = std::move(emitter),
      .is_project = config.is_project,
  }));
  // These statistics exist only to be sent to the sink, so without one the hook is left out and
  // the cache serves compaction alone.
  if (inputs.sink) {
    hook(std::make_shared<context_stats::ContextStatsHook>(
        inputs.sink, config.session_id, working_dir_text, config.model_id, tokenizer, token_cache));
  }

  builder = std::move(builder).session_id(config.session_id);
  builder.request_timeout = config.request_time_limit;
  // An empty history counts as a new session and sets no snapshot.
  if (inputs.resume && !inputs.resume->empty()) {
    std::vector<kernel::Message> messages = std::move(*inputs.resume);
    replace_stale_persona(messages, config.system_prompt);
    // The ids are read before the messages move into the snapshot. Passing on the largest ones
    // lets the resumed session number its turns and requests beyond those already stored.
    const auto [turn, request] = largest_ids(messages);
    kernel::SessionSnapshot snapshot;
    snapshot.messages = std::move(messages);
    snapshot.max_turn_id = turn;
    snapshot.max_request_id = request;
    builder = std::move(builder).resume(std::move(snapshot));
  }

  // Checked at the end so that the list includes the tool added above. A warning goes to standard
  // error and does not stop the build.
  for (const std::string& line : unclassified_tool_warnings(prepared.tool_names)) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return std::move(builder).build();
}

}  // namespace kelvane::assembly
