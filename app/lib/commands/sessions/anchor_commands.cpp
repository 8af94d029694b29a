// The commands that change what shapes a session's agent (its expert, its capability anchor),
// report how its anchor compares with the capability installed now, stop its agent, and the
// events these changes record.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/capabilities_config/capabilities_config.h"
#include "app/kernel_host/plugins/capability_anchor.h"
#include "app/kernel_host/plugins/loader.h"
#include "app/lib/commands/agent_runtime/agent_commands.h"
#include "app/lib/commands/sessions/command_support.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/sessions/lifecycle.h"
#include "app/sessions/settings.h"
#include "engine/capabilities/plugins/capability_state.h"
#include "engine/i18n/texts.h"

namespace kelvane::session_commands {
namespace {

namespace vp = vintrel::plugins;
using agent_runtime::AgentRegistry;
using ipc::Call;
using ipc::Outcome;
using session_store::SessionMeta;
using sessions::SessionService;
using telemetry_commands::UiEventRecorder;
using vintrel::Err;
using vintrel::json::Json;

constexpr vintrel::i18n::UiText kExpertNotFound{vintrel::i18n::TextKey::ExpertNotFound};
constexpr std::string_view kDriftKeyPrefix = "capability_anchor_drift_notified:";

// The application events of these commands, and the drift notices already recorded: one per
// session and current descriptor hash for as long as the process runs, since this build keeps
// no table of recorded events to look the key up in.
class AnchorEvents {
 public:
  explicit AnchorEvents(std::shared_ptr<UiEventRecorder> recorder)
      : recorder_(std::move(recorder)) {}

  void record(const std::string& event, const Json& payload) {
    recorder_->record_ui_event_with_payload(event, payload, std::nullopt);
  }

  // Records the drift notice unless its key was recorded before; whether it had been.
  bool record_drift(std::string_view session_id, std::string_view capability_id,
                    std::string_view hash) {
    std::string key =
        std::string(kDriftKeyPrefix) + std::string(session_id) + ":" + std::string(hash);
    {
      const std::lock_guard lock(mutex_);
      if (!notified_.insert(std::move(key)).second) return true;
    }
    record(
        "capability_anchor_drift_notified",
        Json{{"capability", capability_id}, {"session_id", session_id}, {"descriptor_hash", hash}});
    return false;
  }

 private:
  std::shared_ptr<UiEventRecorder> recorder_;
  std::mutex mutex_;
  std::set<std::string> notified_;
};

AgentRegistry* registry_of(const Call& call) {
  auto* state = dynamic_cast<agent_commands::AgentRuntimeState*>(call.state);
  return state == nullptr ? nullptr : &state->agents();
}

using RegistryHandler = std::function<Outcome(Call&, AgentRegistry&)>;

ipc::Handler with_agents(RegistryHandler handler) {
  return [handler = std::move(handler)](Call& call) -> Outcome {
    AgentRegistry* agents = registry_of(call);
    if (agents == nullptr) return Err(ipc::not_managed_text("state", call.spec.name));
    return handler(call, *agents);
  };
}

// The common end of the setters: an idle session's agent is ended so that the next start builds
// one with the new choice; a busy one keeps its agent until a later teardown.
Outcome apply_change(AgentRegistry& agents, std::string_view session_id, SessionMeta meta) {
  if (!agents.is_session_busy(session_id)) {
    agents.teardown_session(session_id, turn_journal::TeardownActor::RuntimeRebuild);
  }
  return session_store::to_json(meta);
}

// The capability id the session is anchored to now; a session that cannot be loaded has none.
std::optional<std::string> current_anchor(const SessionService& store, std::string_view dir,
                                          std::string_view session_id) {
  auto meta = store.load(dir, session_id);
  if (!meta) return std::nullopt;
  return meta->anchor_capability_id;
}

Outcome set_expert(Call& call, AgentRegistry& agents) {
  const std::string& session_id = text_arg(call, "sessionId");
  std::optional<std::string> expert;
  if (const auto* given = call.args.find<std::string>("expertId")) {
    bool found = false;
    for (const plugins::ExpertSpec& spec : plugins::installed_plugin_experts(std::nullopt)) {
      if (spec.id == *given) {
        found = true;
        break;
      }
    }
    if (!found) return Err(std::string(kExpertNotFound));
    expert = *given;
  }
  if (agent_runtime::goal_converging(agents.goal_phase_for(session_id))) {
    return Err(std::string(sessions::kExpertChangeDuringGoal));
  }
  auto meta = agents.sessions()->set_expert(session_id, std::move(expert));
  if (!meta) return Err(meta.error().display());
  return apply_change(agents, session_id, std::move(*meta));
}

Outcome set_anchor(Call& call, AgentRegistry& agents, AnchorEvents& events) {
  const std::string& dir = text_arg(call, "workingDir");
  const std::string& session_id = text_arg(call, "sessionId");
  const std::string& capability_id = text_arg(call, "capabilityId");
  if (agent_runtime::goal_converging(agents.goal_phase_for(session_id))) {
    return Err(std::string(sessions::kAnchorChangeDuringGoal));
  }
  auto resolved = plugins::capability_anchor::resolve_for_create(
      capability_id, capabilities_config::capability_readiness);
  if (!resolved) return Err("[" + resolved.error().code + "] " + resolved.error().message);
  const SessionService& store = *agents.sessions();
  const std::optional<std::string> previous = current_anchor(store, dir, session_id);
  auto meta = store.set_capability_anchor(
      session_id, session_store::AnchorTriple{resolved->capability_id, resolved->plugin_version,
                                              resolved->descriptor_hash});
  if (!meta) return Err(meta.error().display());
  if (previous != capability_id) {
    Json payload{{"capability", capability_id}};
    if (resolved->domain) payload["domain"] = *resolved->domain;
    if (const auto* source = call.args.find<std::string>("anchorSource")) {
      payload["source"] = *source;
    }
    if (previous) payload["from"] = *previous;
    events.record(previous ? "capability_anchor_switched" : "capability_anchor_set", payload);
  }
  return apply_change(agents, session_id, std::move(*meta));
}

Outcome clear_anchor(Call& call, AgentRegistry& agents, AnchorEvents& events) {
  const std::string& session_id = text_arg(call, "sessionId");
  if (agent_runtime::goal_converging(agents.goal_phase_for(session_id))) {
    return Err(std::string(sessions::kAnchorChangeDuringGoal));
  }
  const SessionService& store = *agents.sessions();
  const std::optional<std::string> previous =
      current_anchor(store, text_arg(call, "workingDir"), session_id);
  auto meta = store.set_capability_anchor(session_id, std::nullopt);
  if (!meta) return Err(meta.error().display());
  if (previous) events.record("capability_anchor_cleared", Json{{"capability", *previous}});
  return apply_change(agents, session_id, std::move(*meta));
}

struct AnchorStatusView {
  std::string_view kind;
  std::optional<std::string> display_zh;
  std::optional<std::string> current_version;
};

Json to_json(const AnchorStatusView& view) {
  Json out = Json::object();
  out["kind"] = view.kind;
  out["display_zh"] = view.display_zh ? Json(*view.display_zh) : Json(nullptr);
  out["current_version"] = view.current_version ? Json(*view.current_version) : Json(nullptr);
  return out;
}

AnchorStatusView anchor_status(const SessionMeta& meta, AnchorEvents& events) {
  if (!meta.anchor_capability_id) return {"none", std::nullopt, std::nullopt};
  const std::string& id = *meta.anchor_capability_id;
  const std::optional<vp::CapabilityId> parsed = vp::parse_capability_id(id);
  if (!parsed) return {"removed", std::nullopt, std::nullopt};
  auto file = vp::load_installed_capabilities_file();
  if (!file || !file->capabilities.contains(id)) return {"removed", std::nullopt, std::nullopt};
  auto readiness = capabilities_config::capability_readiness(id);
  if (!readiness || !*readiness) return {"removed", std::nullopt, std::nullopt};
  if (**readiness != vp::CapabilityReadiness::Ready) {
    return {"unavailable", std::nullopt, std::nullopt};
  }
  auto found = plugins::capability_anchor::resolve_exec_and_version(
      parsed->marketplace, parsed->plugin, parsed->capability);
  if (!found) return {"unavailable", std::nullopt, std::nullopt};
  const std::string hash = plugins::capability_descriptor_hash(found->definition);
  std::string_view kind = "ready";
  if (meta.anchor_plugin_version && meta.anchor_descriptor_hash) {
    if (*meta.anchor_descriptor_hash != hash) {
      kind = "drift_hash";
    } else if (*meta.anchor_plugin_version != found->plugin_version) {
      kind = "drift_version";
    }
  }
  if (kind != "ready") (void)events.record_drift(meta.id, id, hash);
  return {kind, found->definition.display_zh, found->plugin_version};
}

}  // namespace

void register_anchor_commands(ipc::HandlerRegistry& handlers,
                              std::shared_ptr<UiEventRecorder> recorder) {
  const std::shared_ptr<AnchorEvents> events = std::make_shared<AnchorEvents>(std::move(recorder));
  (void)handlers.add("session_set_expert", with_agents(set_expert));
  (void)handlers.add("session_set_capability_anchor",
                     with_agents([events](Call& call, AgentRegistry& agents) {
                       return set_anchor(call, agents, *events);
                     }));
  (void)handlers.add("session_clear_capability_anchor",
                     with_agents([events](Call& call, AgentRegistry& agents) {
                       return clear_anchor(call, agents, *events);
                     }));
  (void)handlers.add("capability_anchor_status",
                     with_store([events](Call& call, const SessionService& store) -> Outcome {
                       auto meta =
                           store.load(text_arg(call, "workingDir"), text_arg(call, "sessionId"));
                       if (!meta) return Err(meta.error().display());
                       return to_json(anchor_status(*meta, *events));
                     }));
  (void)handlers.add("agent_stop", with_agents([](Call& call, AgentRegistry& agents) -> Outcome {
                       agents.teardown_session(text_arg(call, "sessionId"),
                                               turn_journal::TeardownActor::UserStop);
                       return Json(nullptr);
                     }));
}

}  // namespace kelvane::session_commands
