#include "app/lib/commands/plugins/plugin_commands.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/capabilities_config/capabilities_config.h"
#include "app/plugins_config/plugins_config.h"
#include "engine/toolkit/json.h"

namespace kelvane::plugin_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using telemetry_commands::UiEventRecorder;
using vintrel::Err;
using vintrel::json::Json;
using Events = std::shared_ptr<UiEventRecorder>;

void record_plugin_event(UiEventRecorder& events, const std::string& event,
                         const std::string& plugin, const std::string& marketplace, bool ok) {
  Json payload = Json::object();
  payload["marketplace"] = marketplace;
  payload["ok"] = ok;
  payload["plugin"] = plugin;
  events.record_ui_event_with_payload(event, payload, std::nullopt);
}

template <class T>
Outcome answer(vintrel::Result<T, std::string> result) {
  if (!result) return Err(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return plugins_config::to_json(*result);
  }
}

// A lifecycle command on one plugin: the operation, then its event, then the answer.
template <class Operation>
ipc::Handler lifecycle(Events events, std::string event, Operation operation) {
  return [events = std::move(events), event = std::move(event), operation](Call& call) -> Outcome {
    const auto plugin = call.args.get<std::string>("plugin");
    const auto marketplace = call.args.get<std::string>("marketplace");
    auto result = operation(call, plugin, marketplace);
    record_plugin_event(*events, event, plugin, marketplace, static_cast<bool>(result));
    return answer(std::move(result));
  };
}

capabilities_config::CapabilityEvents capability_events(const Events& events) {
  return [events](const std::string& event, const Json& payload) {
    events->record_ui_event_with_payload(event, payload, std::nullopt);
  };
}

Outcome plugins_market_list(Call&) {
  return answer(plugins_config::market_list());
}

Outcome plugins_git_check(Call&) {
  return plugins_config::to_json(plugins_config::git_check());
}

Outcome plugins_installed(Call&) {
  return answer(plugins_config::list_installed());
}

Outcome plugins_marketplace_add(Call& call) {
  return answer(plugins_config::marketplace_add(call.args.get<std::string>("url")));
}

Outcome plugins_marketplace_remove(Call& call) {
  return answer(plugins_config::marketplace_remove(call.args.get<std::string>("name")));
}

Outcome plugins_marketplace_sync(Call&) {
  return answer(plugins_config::marketplace_sync());
}

Outcome capability_resolve(Call& call) {
  auto plan = capabilities_config::capability_resolve(call.args.get<std::string>("id"));
  if (!plan) return Err(std::move(plan).error());
  return plugins::to_json(*plan);
}

Outcome capability_remove(Call& call) {
  auto removed = capabilities_config::capability_remove(call.args.get<std::string>("id"));
  if (!removed) return Err(std::move(removed).error());
  return Json(*removed);
}

}  // namespace

void register_plugin_commands(ipc::HandlerRegistry& handlers, Events events) {
  (void)handlers.add("plugins_market_list", plugins_market_list);
  (void)handlers.add("plugins_git_check", plugins_git_check);
  (void)handlers.add("plugins_installed", plugins_installed);
  (void)handlers.add("plugins_install",
                     lifecycle(events, "plugin_install",
                               [](Call&, const std::string& plugin, const std::string& market) {
                                 return plugins_config::install(plugin, market);
                               }));
  (void)handlers.add("plugins_uninstall",
                     lifecycle(events, "plugin_uninstall",
                               [](Call&, const std::string& plugin, const std::string& market) {
                                 return plugins_config::uninstall(plugin, market);
                               }));
  (void)handlers.add("plugins_update",
                     lifecycle(events, "plugin_update",
                               [](Call&, const std::string& plugin, const std::string& market) {
                                 return plugins_config::update_plugin(plugin, market);
                               }));
  (void)handlers.add("plugins_set_enabled", [events](Call& call) -> Outcome {
    const bool enabled = call.args.get<bool>("enabled");
    return lifecycle(events, enabled ? "plugin_enable" : "plugin_disable",
                     [enabled](Call&, const std::string& plugin, const std::string& market) {
                       return plugins_config::set_enabled(plugin, market, enabled);
                     })(call);
  });
  (void)handlers.add("plugins_update_all", [events](Call&) -> Outcome {
    auto report = plugins_config::update_all();
    if (report) {
      // Each label is "{plugin}@{marketplace}", split at its first "@".
      const auto record = [&](const std::vector<std::string>& labels, bool ok) {
        for (const std::string& label : labels) {
          const auto at = label.find('@');
          if (at == std::string::npos) continue;
          record_plugin_event(*events, "plugin_update", label.substr(0, at), label.substr(at + 1),
                              ok);
        }
      };
      record(report->updated, true);
      record(report->failed, false);
    }
    return answer(std::move(report));
  });
  (void)handlers.add("plugins_marketplace_add", plugins_marketplace_add);
  (void)handlers.add("plugins_marketplace_remove", plugins_marketplace_remove);
  (void)handlers.add("plugins_marketplace_sync", plugins_marketplace_sync);
  (void)handlers.add("capabilities_market_list", [events](Call&) -> Outcome {
    auto overview = capabilities_config::capabilities_market_list(capability_events(events));
    if (!overview) return Err(std::move(overview).error());
    return capabilities_config::to_json(*overview);
  });
  (void)handlers.add("capability_resolve", capability_resolve);
  (void)handlers.add("capability_add", [events](Call& call) -> Outcome {
    auto outcome = capabilities_config::capability_add(call.args.get<std::string>("id"),
                                                       capability_events(events));
    if (!outcome) return Err(std::move(outcome).error());
    return capabilities_config::to_json(*outcome);
  });
  (void)handlers.add("capability_remove", capability_remove);
}

}  // namespace kelvane::plugin_commands
