/*
 * Runs the configured hooks at the points of a conversation: start, prompt, before and after a
 * tool call, end of turn and end of session. Most entry points first compare a stamp of the
 * deciding files and swap in a new immutable snapshot when it differs, then pick the hooks for
 * their event and hand them one JSON payload. Hooks of session, prompt and turn events run in
 * parallel, while those around a tool call run one by one because their answers build on each
 * other. A call's name is remembered before it runs so that its result, which is matched by call
 * id, can be tested against the matchers afterwards. Two mutexes guard the shared state: one the
 * snapshot and its stamp, the other the remembered calls.
 */
#include "engine/capabilities/cc_hooks/session.h"

#include <sys/stat.h>

#include <thread>
#include <utility>

#include "engine/capabilities/reminder.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/stop_reason.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::cc_hooks {
namespace {

using json::Json;
using Kind = PreToolOutcome::Kind;

// The payload's common keys; `json::dump` of it is compact and in key order, since every key is
// inserted in ascending order by the callers.
Json base_payload(std::string_view event, const std::string& cwd, const std::string& session) {
  return Json{{"cwd", cwd}, {"hook_event_name", event}, {"session_id", session}};
}

// Arguments that do not parse are passed on as a JSON string, so the hook still sees them: {"x":1}
// becomes an object, while the text {"x": becomes a string.
Json arguments_value(const std::string& arguments) {
  Json parsed = json::parse_or_discarded(arguments);
  return parsed.is_discarded() ? Json(arguments) : parsed;
}

// An absent member compares unequal to the literal, so an answer with neither member set is not a
// block.
bool is_block(const Decision& decision) {
  return decision.decision == "block" || decision.action == "block";
}

// The outcome of one PreToolUse answer, by the first rule that applies.
PreToolOutcome pre_tool_outcome(const Decision& decision, std::string_view tool) {
  // The order of the tests gives refusal precedence: a permission of "allow" beside a decision of
  // "block" is a Deny, and "ask" beside an action of "allow" is an Ask. A permission with some
  // other text falls through to the action, and then to Continue.
  const std::optional<std::string> permission =
      decision.hook_specific ? decision.hook_specific->permission_decision : std::nullopt;
  if (permission == "deny" || is_block(decision)) {
    std::optional<std::string> reason =
        decision.hook_specific ? decision.hook_specific->permission_decision_reason : std::nullopt;
    // The specific reason wins over the general one. With neither, a refused Bash call reads
    // "blocked by hook (Bash)".
    if (!reason) reason = decision.reason;
    return {Kind::Deny, reason.value_or("blocked by hook (" + std::string(tool) + ")")};
  }
  if (permission == "ask") return {Kind::Ask, ""};
  if (permission == "allow" || decision.action == "allow") return {Kind::Allow, ""};
  return {Kind::Continue, ""};
}

// Ask has been settled into Allow or Deny by `before` when this is called, so its branch is there
// to complete the switch. The text of an Allow is dropped here.
kernel::BeforeOutcome to_before(const PreToolOutcome& outcome) {
  switch (outcome.kind) {
  case Kind::Allow: return kernel::BeforeOutcome::Allow{};
  case Kind::Deny: return kernel::BeforeOutcome::deny(outcome.text);
  case Kind::Continue:
  case Kind::Ask: break;
  }
  return kernel::BeforeOutcome::Continue{};
}

// With no tool name the matcher is not consulted, which is how events without a tool select their
// hooks. The result holds copies, so it stays valid when the snapshot it came from is replaced.
std::vector<HookConfig> select(const std::vector<HookConfig>& configs, HookEvent event,
                               std::optional<std::string_view> tool_name) {
  std::vector<HookConfig> out;
  for (const HookConfig& hook : configs) {
    if (hook.event == event && (!tool_name || hook.matches(*tool_name))) out.push_back(hook);
  }
  return out;
}

// How the files that decide a session's hooks look now: each one's identity, size and change
// time, or its absence. The trust record and a rewritten hooks file are replaced by a rename, so
// a new content always shows as a new identity even within one clock tick.
std::string files_stamp(const std::filesystem::path& project_dir,
                        const std::filesystem::path& engine_home) {
  std::string stamp;
  for (const std::filesystem::path& file :
       {engine_home / kGlobalHooksFileName, project_dir / kProjectHooksFileName,
        engine_home / kHooksTrustFileName}) {
    struct stat info {};
    // A failed stat of whatever cause counts as absence, so three absent files give "-;-;-;" and
    // creating one of them changes the stamp.
    if (::stat(file.c_str(), &info) != 0) {
      stamp += "-;";
      continue;
    }
    // The separators keep neighbouring numbers apart: without them, inode 1 with size 23 would
    // read the same as inode 12 with size 3.
    stamp += std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' +
             std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
             std::to_string(info.st_mtim.tv_nsec) + ';';
  }
  return stamp;
}

}  // namespace

// Builds the snapshot in full before it is shared as const, so a reader that holds one needs no
// lock and keeps a consistent view while a refresh installs another.
std::shared_ptr<const CCExternalHooks::Loaded>
CCExternalHooks::make_loaded(std::vector<HookConfig> configs, std::vector<HookConfig> untrusted,
                             std::filesystem::path untrusted_file) {
  auto loaded = std::make_shared<Loaded>();
  loaded->configs = std::move(configs);
  loaded->untrusted = std::move(untrusted);
  loaded->untrusted_file = std::move(untrusted_file);
  // Untrusted hooks are left out of this flag: they do not run, so on their own they give no
  // reason to remember calls.
  for (const HookConfig& hook : loaded->configs) {
    if (hook.event == HookEvent::PostToolUse || hook.event == HookEvent::PostToolUseFailure) {
      loaded->has_post_hooks = true;
    }
  }
  return loaded;
}

// Without a source the set is fixed: `refreshed` returns these hooks and looks at no files.
CCExternalHooks::CCExternalHooks(std::vector<HookConfig> configs, std::string project_dir,
                                 const Clock& clock)
    : loaded_(make_loaded(std::move(configs), {}, {})), project_dir_(std::move(project_dir)),
      clock_(&clock) {}

// The mutexes cannot be moved, so the new object gets its own. Remembered calls and the note that
// the trust warning was given are not carried over either. No lock is taken on `other`, so it must
// not be in use by another thread.
CCExternalHooks::CCExternalHooks(CCExternalHooks&& other) noexcept
    : loaded_(std::move(other.loaded_)), source_(std::move(other.source_)),
      project_dir_(std::move(other.project_dir_)), session_id_(std::move(other.session_id_)),
      clock_(other.clock_), guards_(std::move(other.guards_)) {}

CCExternalHooks CCExternalHooks::load_with_extra(const std::filesystem::path& project_dir,
                                                 const std::filesystem::path& engine_home,
                                                 std::vector<HookConfig> extra,
                                                 const Clock& clock) {
  // The stamp is taken before the reading: a change made while the files are read shows as a
  // change at the next look.
  std::string stamp = files_stamp(project_dir, engine_home);
  HooksConfig loaded = load_hooks_config(project_dir, engine_home);
  // Copied rather than moved, because the same list goes into `source_` below and is appended
  // again at each reload. Coming last, these hooks follow those of both files.
  for (const HookConfig& hook : extra) loaded.hooks.push_back(hook);
  CCExternalHooks hooks({}, utf8::decode_lossy(project_dir.native()), clock);
  hooks.loaded_ = make_loaded(std::move(loaded.hooks), std::move(loaded.untrusted),
                              std::move(loaded.project_file));
  hooks.source_ = Source{project_dir, engine_home, std::move(extra), std::move(stamp)};
  return hooks;
}

// Returns the present snapshot without looking at the files. The lock covers just the copying of
// the pointer; the caller's copy keeps the snapshot alive.
std::shared_ptr<const CCExternalHooks::Loaded> CCExternalHooks::loaded() const {
  const std::lock_guard lock(loaded_mutex_);
  return loaded_;
}

// The lock is held through the stat calls and the reading, so of several threads that arrive after
// a change one reloads and the others wait for its result.
std::shared_ptr<const CCExternalHooks::Loaded> CCExternalHooks::refreshed() {
  const std::lock_guard lock(loaded_mutex_);
  if (!source_) return loaded_;
  std::string stamp = files_stamp(source_->project_dir, source_->engine_home);
  if (stamp == source_->stamp) return loaded_;
  // Stored before the files are read, for the same reason as in `load_with_extra`: a change during
  // the reading gives a different stamp next time and leads to another reload.
  source_->stamp = std::move(stamp);
  HooksConfig now = load_hooks_config(source_->project_dir, source_->engine_home);
  for (const HookConfig& hook : source_->extra) now.hooks.push_back(hook);
  loaded_ = make_loaded(std::move(now.hooks), std::move(now.untrusted),
                        std::move(now.project_file));
  return loaded_;
}

// Callable on an expiring object alone, and hands the result on through the move constructor. It
// belongs to the set-up, before other threads use the object, since it takes no lock.
CCExternalHooks CCExternalHooks::with_session_id(std::string session_id) && {
  session_id_ = std::move(session_id);
  return std::move(*this);
}

CCExternalHooks
CCExternalHooks::with_guards(std::vector<std::shared_ptr<kernel::ToolMiddleware>> guards) && {
  guards_ = std::move(guards);
  return std::move(*this);
}

// Answers from the snapshot as it stands, so an edited hooks file shows here after the next event
// that refreshes.
std::vector<HookConfig> CCExternalHooks::matching(HookEvent event,
                                                  std::optional<std::string_view> tool_name) const {
  return select(loaded()->configs, event, tool_name);
}

std::optional<HookRun> CCExternalHooks::run_one(const HookConfig& hook,
                                                const std::string& payload) const {
  return run_command_hook(hook, project_dir_, payload, *clock_);
}

// Gives one entry per hook, in the order of `hooks` whatever order they finish in; an empty entry
// is a hook that gave no run.
std::vector<std::optional<HookRun>>
CCExternalHooks::run_side_by_side(const std::vector<HookConfig>& hooks,
                                  const std::string& payload) const {
  // Sized in full beforehand, so each worker writes its own element and the vector does not
  // reallocate under them; no lock is needed.
  std::vector<std::optional<HookRun>> runs(hooks.size());
  {
    // The inner scope matters: the jthread destructors join here, so all results are written
    // before `runs` is returned and before the captured references end.
    std::vector<std::jthread> workers;
    workers.reserve(hooks.size());
    for (std::size_t i = 0; i < hooks.size(); ++i) {
      workers.emplace_back([&, i] { runs[i] = run_one(hooks[i], payload); });
    }
  }
  return runs;
}

void CCExternalHooks::session_start(kernel::Conversation& conversation, bool /*resumed*/) {
  const std::shared_ptr<const Loaded> loaded = refreshed();
  // Said once in the life of this object, even if further sessions start on it; hooks that become
  // untrusted later are reported at the next start if nothing was said before.
  if (!loaded->untrusted.empty() && !untrusted_said_) {
    untrusted_said_ = true;
    const std::string file = utf8::decode_lossy(loaded->untrusted_file.native());
    log::line("vintrel::hooks",
              "project hooks file is not trusted \u2014 its hooks will not run path=" + file);
    conversation.push(capabilities::reminder::synthetic_system_reminder(
        "The project's hooks file " + file + " is not trusted, so its " +
        std::to_string(loaded->untrusted.size()) +
        " command hook(s) will not run until the user trusts it."));
  }
  const std::vector<HookConfig> hooks = select(loaded->configs, HookEvent::SessionStart, std::nullopt);
  if (hooks.empty()) return;
  const std::string payload = json::dump(base_payload("SessionStart", project_dir_, session_id_));
  // Reminders are pushed from this thread after all hooks have finished, so the conversation is
  // not touched by the workers and keeps the hooks' configured order.
  for (const std::optional<HookRun>& run : run_side_by_side(hooks, payload)) {
    if (!run) continue;
    const std::optional<Decision> decision = read_decision(run->stdout);
    std::string context;
    if (decision && decision->hook_specific && decision->hook_specific->additional_context) {
      context = *decision->hook_specific->additional_context;
    } else {
      // Plain text is a valid answer here: a hook that prints "branch: main" adds just that. A
      // JSON answer without `additionalContext` lands here too and is added as printed.
      context = std::string(utf8::trim(run->stdout));
    }
    if (!context.empty()) {
      conversation.push(capabilities::reminder::synthetic_system_reminder(context));
    }
  }
}

// Returns the reason when the prompt is blocked, none when it may go on. On a block `prompt` is
// left as it was, because the contexts are appended after the last answer has been read.
std::optional<std::string> CCExternalHooks::user_prompt_submit(std::string& prompt) {
  const std::vector<HookConfig> hooks =
      select(refreshed()->configs, HookEvent::UserPromptSubmit, std::nullopt);
  if (hooks.empty()) return std::nullopt;
  Json payload = base_payload("UserPromptSubmit", project_dir_, session_id_);
  // Rebuilt because "prompt" sorts before "session_id"; adding it to the common payload would put
  // it at the end and break the key order.
  Json ordered = Json::object();
  ordered["cwd"] = payload["cwd"];
  ordered["hook_event_name"] = payload["hook_event_name"];
  ordered["prompt"] = prompt;
  ordered["session_id"] = payload["session_id"];
  std::vector<std::string> contexts;
  for (const std::optional<HookRun>& run : run_side_by_side(hooks, json::dump(ordered))) {
    if (!run) continue;
    if (const std::optional<Decision> decision = read_decision(run->stdout)) {
      // The first block in configured order decides, although the hooks behind it have already
      // run.
      if (is_block(*decision)) return decision->reason.value_or("prompt blocked by hook");
      if (decision->hook_specific && decision->hook_specific->additional_context &&
          !decision->hook_specific->additional_context->empty()) {
        contexts.push_back(*decision->hook_specific->additional_context);
      }
      continue;
    }
    // Reached when there was no readable decision. If the text shows a broken command, there is no
    // reason and the hook's standard output is treated as context instead.
    if (run->exit_code == 2) {
      if (auto reason = deliberate_block_reason(run->stdout, run->stderr)) return reason;
    }
    const std::string_view text = utf8::trim(run->stdout);
    if (!text.empty()) contexts.emplace_back(text);
  }
  // Each context follows a blank line: the prompt "hi" with contexts "a" and "b" becomes "hi", "a"
  // and "b" as three paragraphs.
  for (const std::string& context : contexts) prompt += "\n\n" + context;
  return std::nullopt;
}

void CCExternalHooks::turn_complete(const kernel::Conversation& /*conversation*/,
                                    kernel::StopReason reason,
                                    const kernel::RoundContext& /*round*/) {
  // These three reasons select StopFailure; other reasons, whatever they are, count as an ordinary
  // Stop.
  const bool failed = reason == kernel::StopReason::ProviderError ||
                      reason == kernel::StopReason::InternalError ||
                      reason == kernel::StopReason::Timeout;
  const HookEvent event = failed ? HookEvent::StopFailure : HookEvent::Stop;
  const std::vector<HookConfig> hooks = select(refreshed()->configs, event, std::nullopt);
  if (hooks.empty()) return;
  Json payload = base_payload(hook_event_name(event), project_dir_, session_id_);
  payload["stop_hook_active"] = hooks.size() >= 2;
  payload["stop_reason"] = std::string(kernel::stop_reason_name(reason));
  payload["transcript_path"] = nullptr;
  (void)run_side_by_side(hooks, json::dump(payload));
}

// The answers are dropped, but the call still waits for the hooks to finish or reach their
// time-outs.
void CCExternalHooks::session_end(const kernel::Conversation& /*conversation*/) {
  const std::vector<HookConfig> hooks =
      select(refreshed()->configs, HookEvent::SessionEnd, std::nullopt);
  if (hooks.empty()) return;
  (void)run_side_by_side(hooks, json::dump(base_payload("SessionEnd", project_dir_, session_id_)));
}

// Works on the snapshot `before` passes in, so selecting hooks and remembering the call rest on
// the same reading of the files. May change `call.arguments`.
PreToolOutcome CCExternalHooks::run_pre_tool(kernel::ToolCall& call, const Loaded& loaded) const {
  const std::vector<HookConfig> hooks = select(loaded.configs, HookEvent::PreToolUse, call.name);
  PreToolOutcome outcome;
  if (hooks.empty()) return outcome;
  // Made once before the loop, so every hook is shown the arguments as they came in, not as an
  // earlier hook rewrote them.
  const Json payload = {{"call_id", call.id},
                        {"cwd", project_dir_},
                        {"hook_event_name", "PreToolUse"},
                        {"session_id", session_id_},
                        {"tool_input", arguments_value(call.arguments)},
                        {"tool_name", call.name}};
  const std::string text = json::dump(payload);
  for (const HookConfig& hook : hooks) {
    const std::optional<HookRun> run = run_one(hook, text);
    if (!run) continue;
    if (const std::optional<Decision> decision = read_decision(run->stdout)) {
      std::optional<std::string> rewrite =
          decision->hook_specific ? decision->hook_specific->updated_input : std::nullopt;
      if (!rewrite && decision->action == "modify") rewrite = decision->args;
      // Applied whatever the same answer decides, and a later rewrite replaces an earlier one
      // whole; the two are not merged.
      if (rewrite) call.arguments = *rewrite;
      outcome = stronger(std::move(outcome), pre_tool_outcome(*decision, call.name));
    } else if (run->exit_code == 2) {
      if (auto reason = deliberate_block_reason(run->stdout, run->stderr)) {
        outcome = stronger(std::move(outcome), {Kind::Deny, std::move(*reason)});
      }
    }
    // Nothing outranks a Deny, so the remaining hooks are not started.
    if (outcome.kind == Kind::Deny) break;
  }
  return outcome;
}

kernel::BeforeOutcome CCExternalHooks::before(kernel::ToolCall& call, const kernel::Tool& tool,
                                              const kernel::RequestCtx& requests) {
  const std::shared_ptr<const Loaded> loaded = refreshed();
  PreToolOutcome outcome = run_pre_tool(call, *loaded);
  if (outcome.kind == Kind::Ask) {
    // The card shows the arguments as the hooks left them.
    tools::ApprovalRequest request{call.id, tool.name(), call.arguments, std::nullopt, false};
    const Json answer = requests.requester().request("approval", tools::to_json(request));
    // A null answer means that nobody decided. It is refused like a denial, but with its own text
    // so that it is not taken for the user's choice.
    if (answer.is_null()) {
      outcome = {Kind::Deny, "approval unresolved for '" + call.name +
                                 "': no decision received (driver disconnected, timed out, or "
                                 "cancelled) \u2014 internal channel failure, not a user denial"};
    } else if (!tools::PermissionDecision::from_value(answer).allows()) {
      outcome = {Kind::Deny, "denied by approval prompt (hook ask): " + call.name};
    } else {
      outcome = {Kind::Allow, "approved (hook ask)"};
    }
  }
  if (outcome.kind == Kind::Allow) {
    // An allow ends the chain, so the gates it would skip are asked here.
    for (const auto& guard : guards_) {
      kernel::BeforeOutcome verdict = guard->before(call, tool, requests);
      if (!verdict.asks_next() &&
          !std::holds_alternative<kernel::BeforeOutcome::Allow>(verdict.form)) {
        return verdict;
      }
    }
  }
  if (loaded->has_post_hooks && outcome.kind != Kind::Deny) {
    const std::lock_guard lock(mutex_);
    // A call id seen again takes the newer name. Denied calls are left out, so their results have
    // no name to match.
    pending_post_calls_.insert_or_assign(call.id, call.name);
  }
  return to_before(outcome);
}

std::optional<std::string> CCExternalHooks::after(kernel::ToolResult& result,
                                                  const kernel::Tool* /*tool*/) {
  // The reading as the last event left it: the files are looked at again before calls, not after.
  const std::shared_ptr<const Loaded> loaded = this->loaded();
  if (!loaded->has_post_hooks) return std::nullopt;
  const HookEvent event = result.is_error ? HookEvent::PostToolUseFailure : HookEvent::PostToolUse;
  // Stays empty when the call was not remembered; then just the hooks without a matcher or with
  // "*" are selected, and the payload carries a null name.
  std::optional<std::string> tool_name;
  {
    const std::lock_guard lock(mutex_);
    if (auto found = pending_post_calls_.find(result.call_id); found != pending_post_calls_.end()) {
      tool_name = std::move(found->second);
      // Removed on first use, so the map does not grow with finished calls. The lock ends with
      // this scope and is not held while hooks run.
      pending_post_calls_.erase(found);
    }
  }
  std::vector<HookConfig> hooks;
  for (const HookConfig& hook : loaded->configs) {
    if (hook.event == event && post_tool_matches(hook.matcher, tool_name)) hooks.push_back(hook);
  }
  if (hooks.empty()) return std::nullopt;
  const Json payload = {{"call_id", result.call_id},
                        {"cwd", project_dir_},
                        {"hook_event_name", hook_event_name(event)},
                        {"session_id", session_id_},
                        {"tool_name", tool_name ? Json(*tool_name) : Json(nullptr)},
                        {"tool_response", result.output}};
  const std::string text = json::dump(payload);
  std::optional<std::string> block;
  for (const HookConfig& hook : hooks) {
    const std::optional<HookRun> run = run_one(hook, text);
    if (!run) continue;
    const std::optional<Decision> decision = read_decision(run->stdout);
    if (!decision) continue;
    // A replaced output stays replaced even if the same answer blocks. Later hooks still receive
    // the original output, since the payload was made before the loop.
    if (decision->hook_specific && decision->hook_specific->updated_tool_output) {
      result.output = *decision->hook_specific->updated_tool_output;
    }
    // The loop goes on after a block, so with two blocking hooks the later reason is returned.
    // Exit status 2 without a readable decision has no effect at this point, as the tool has
    // already run.
    if (decision->decision == "block") block = decision->reason.value_or("blocked by hook");
  }
  return block;
}

}  // namespace vintrel::cc_hooks
