#include "app/lib/commands/account/sorbel_commands.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/commands/account/account_commands.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/sorbel/endpoints.h"
#include "app/sorbel/slot_ops.h"
#include "app/sorbel_catalog/catalog.h"
#include "engine/toolkit/json.h"

namespace kelvane::account_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

using SlotHandler = std::function<sorbel::StatusResult(Call&, sorbel::SlotStore&)>;

AccountState* account_state(Call& call) {
  return dynamic_cast<AccountState*>(call.state);
}

Outcome answer(sorbel::StatusResult done) {
  if (!done) return vintrel::Err(std::move(done).error());
  return std::move(done).value();
}

// Runs a slot operation on the application's slot store.
ipc::Handler with_slots(SlotHandler handler) {
  return [handler = std::move(handler)](Call& call) -> Outcome {
    AccountState* state = account_state(call);
    if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
    sorbel::SlotStore* store = state->sorbel_service().slot_store();
    if (store == nullptr) return vintrel::Err(std::string(sorbel::kNoHostedSlot));
    return answer(handler(call, *store));
  };
}

// The pro slot a command names; "pro" (the first) when it names none.
std::string pro_id(const Call& call) {
  const auto* slot = call.args.find<std::string>("slot");
  return slot == nullptr ? std::string("pro") : *slot;
}

const std::vector<std::string>& ids(const Call& call, std::string_view key) {
  return call.args.get<std::vector<std::string>>(key);
}

// A models list fetched with a key that is not saved yet, at the pro slots' base.
Outcome fetch_unsaved(Call& call) {
  return sorbel::to_json(
      sorbel::fetch_models_at(sorbel::endpoints::base_url(sorbel::endpoints::Base::ApiV1),
                              call.args.get<std::string>("apiKey"), vintrel::Clock::real()));
}

}  // namespace

void register_sorbel_commands(ipc::HandlerRegistry& handlers) {
  const auto add = [&handlers](std::string_view name, SlotHandler handler) {
    (void)handlers.add(name, with_slots(std::move(handler)));
  };
  add("sorbel_status", [](Call&, sorbel::SlotStore& store) -> sorbel::StatusResult {
    return sorbel::status(store);
  });
  add("sorbel_stale_models", [](Call& call, sorbel::SlotStore& store) -> sorbel::StatusResult {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        account_state(call)->clock().wall_now().time_since_epoch());
    return sorbel::stale_model_slots(store, kStaleModelsAfterSeconds, now.count());
  });
  add("sorbel_bind_key", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::bind_pro_key(store, call.args.get<std::string>("apiKey"));
  });
  add("sorbel_save", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::save_pro_at(store, pro_id(call), call.args.get<std::string>("apiKey"),
                               ids(call, "enabledModels"));
  });
  add("sorbel_set_enabled_models", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::set_pro_enabled_at(store, pro_id(call), ids(call, "enabledModels"));
  });
  add("sorbel_set_disabled_models", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::set_pro_disabled_at(store, pro_id(call), ids(call, "disabledModels"));
  });
  add("sorbel_set_context_window", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::set_pro_context_window_at(store, pro_id(call),
                                             call.args.get<std::string>("model"),
                                             call.args.get<std::uint32_t>("contextWindow"));
  });
  add("sorbel_clear_pro", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::clear_pro_at(store, pro_id(call));
  });
  add("sorbel_mark_models_seen", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::mark_models_seen(store, call.args.get<std::string>("slot"));
  });
  add("sorbel_free_set_disabled_models", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::set_free_disabled(store, ids(call, "disabledModels"));
  });
  add("sorbel_free_set_context_window", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::set_free_context_window(store, call.args.get<std::string>("model"),
                                           call.args.get<std::uint32_t>("contextWindow"));
  });
  add("sorbel_team_set_disabled_models", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::set_team_disabled(store, ids(call, "disabledModels"));
  });
  add("sorbel_team_set_context_window", [](Call& call, sorbel::SlotStore& store) {
    return sorbel::set_team_context_window(store, call.args.get<std::string>("model"),
                                           call.args.get<std::uint32_t>("contextWindow"));
  });
  add("sorbel_team_clear", [](Call& call, sorbel::SlotStore& store) -> sorbel::StatusResult {
    if (auto cleared = account_state(call)->sorbel_service().clear_team(); !cleared) {
      return vintrel::Err(std::move(cleared).error());
    }
    return sorbel::status(store);
  });
  (void)handlers.add("sorbel_model_catalog", [](Call& call) -> Outcome {
    const bool* force = call.args.find<bool>("force");
    const vintrel::CancellationToken never;
    auto listed = sorbel_catalog::Catalogue::process().list(force != nullptr && *force, never);
    if (!listed) return vintrel::Err(std::move(listed).error());
    return sorbel_catalog::to_json(*listed);
  });
  (void)handlers.add("sorbel_test", fetch_unsaved);
  (void)handlers.add("sorbel_fetch_models", fetch_unsaved);
}

}  // namespace kelvane::account_commands
