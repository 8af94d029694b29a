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
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::account_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

constexpr std::string_view kModelBindSource = "sorbel";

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

// Records the fetched models' metadata for the slot the command named, the first pro slot when
// it named none.
vintrel::Result<void, std::string> record_for(const Call& call, sorbel::SorbelService& service,
                                              const std::vector<sorbel::ModelInfo>& models) {
  const auto* slot = call.args.find<std::string>("slot");
  if (slot == nullptr) return service.record_model_meta(sorbel::kTierPro, models);
  return service.record_model_meta_at(*slot, models);
}

sorbel::FetchModelsResult fetch_pro(sorbel::SorbelService& service, std::string_view key) {
  return service.fetch_models_at(sorbel::endpoints::base_url(sorbel::endpoints::Base::ApiV1), key);
}

// A key the front end gives, tried at the pro slots' base; what it offers is noted for the slot
// named (the first pro slot when none is).
sorbel::StatusResult fetch_models(Call& call, sorbel::SlotStore&) {
  sorbel::SorbelService& service = account_state(call)->sorbel_service();
  const sorbel::FetchModelsResult fetched =
      fetch_pro(service, call.args.get<std::string>("apiKey"));
  if (fetched.ok) {
    if (auto recorded = record_for(call, service, fetched.models); !recorded) {
      vintrel::log::line("sorbel_fetch_models", "记录模型上下文失败：" + recorded.error());
    }
  }
  return sorbel::to_json(fetched);
}

// A pro slot's stored key; refreshing an unbound slot is an answer, not a failure.
sorbel::StatusResult refresh_models(Call& call, sorbel::SlotStore& store) {
  auto key = sorbel::pro_api_key_at(store, pro_id(call));
  if (!key) return vintrel::Err(std::move(key).error());
  if (!*key)
    return sorbel::to_json(sorbel::FetchModelsResult{false, std::nullopt, {}, "未绑定 Sorbel"});
  sorbel::SorbelService& service = account_state(call)->sorbel_service();
  const sorbel::FetchModelsResult fetched = fetch_pro(service, **key);
  if (fetched.ok) {
    if (auto recorded = record_for(call, service, fetched.models); !recorded) {
      vintrel::log::line("sorbel_refresh_models", "记录模型上下文失败：" + recorded.error());
    }
  }
  return sorbel::to_json(fetched);
}

// A fresh list merged into a pro slot; the metadata is recorded first, and its failure leaves the
// list alone.
sorbel::StatusResult resync_models(Call& call, sorbel::SlotStore& store) {
  const std::string slot = pro_id(call);
  auto key = sorbel::pro_api_key_at(store, slot);
  if (!key) return vintrel::Err(std::move(key).error());
  if (!*key) return vintrel::Err(std::string("尚未绑定 Sorbel"));
  sorbel::SorbelService& service = account_state(call)->sorbel_service();
  const sorbel::FetchModelsResult fetched = fetch_pro(service, **key);
  if (!fetched.ok) {
    if (vintrel::utf8::trim(fetched.message).empty()) {
      return vintrel::Err(std::string("模型列表拉取失败"));
    }
    return vintrel::Err(fetched.message);
  }
  if (auto recorded = service.record_model_meta_at(slot, fetched.models); !recorded) {
    return vintrel::Err(std::move(recorded).error());
  }
  std::vector<std::string> ids;
  for (const sorbel::ModelInfo& model : fetched.models) ids.push_back(model.id);
  return sorbel::resync_pro_models_at(store, slot, ids, fetched.models);
}

// Refills a free slot whose key has no model list; a list that still cannot be fetched leaves the
// slot as it was.
sorbel::StatusResult repair_free(Call& call, sorbel::SlotStore& store) {
  constexpr std::string_view kTag = "sorbel_repair_free_binding";
  if (!sorbel::free_needs_repair(store)) return sorbel::status(store);
  const std::optional<std::string> key = sorbel::free_api_key(store);
  if (!key) return sorbel::status(store);
  AccountState& state = *account_state(call);
  sorbel::SorbelService& service = state.sorbel_service();
  const sorbel::FetchModelsResult fetched =
      sorbel::fetch_free_models(service, *key, state.clock(), vintrel::CancellationToken::never());
  if (!fetched.ok || fetched.models.empty()) {
    vintrel::log::line(kTag, "免费档模型仍拉不到：" + fetched.message);
    return sorbel::status(store);
  }
  if (auto recorded = service.record_model_meta(sorbel::kTierFree, fetched.models); !recorded) {
    vintrel::log::line(kTag, "记录免费档模型上下文失败：" + recorded.error());
  }
  const std::vector<std::string> ids =
      sorbel::chat_model_ids_in_plan(fetched.models, plan_models(state));
  if (auto saved = service.save_free(*key, ids, std::nullopt); !saved) {
    return vintrel::Err(std::move(saved).error());
  }
  return sorbel::status(store);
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
    auto saved = sorbel::save_pro_at(store, pro_id(call), call.args.get<std::string>("apiKey"),
                                     ids(call, "enabledModels"));
    if (!saved) return saved;
    // The login is read only after the slot store's lock is released; its failure leaves the
    // event without an account.
    AccountState& state = *account_state(call);
    auto status = state.auth_service().status();
    std::optional<std::string> account;
    if (status && status->user) account = status->user->id;
    state.record_model_bind(kModelBindSource, account);
    return saved;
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
  add("sorbel_fetch_models", fetch_models);
  add("sorbel_refresh_models", refresh_models);
  add("sorbel_resync_models", resync_models);
  add("sorbel_repair_free_binding", repair_free);
  (void)handlers.add("sorbel_model_catalog", [](Call& call) -> Outcome {
    const bool* force = call.args.find<bool>("force");
    const vintrel::CancellationToken never;
    auto listed = sorbel_catalog::Catalogue::process().list(force != nullptr && *force, never);
    if (!listed) return vintrel::Err(std::move(listed).error());
    return sorbel_catalog::to_json(*listed);
  });
  (void)handlers.add("sorbel_test", fetch_unsaved);
}

}  // namespace kelvane::account_commands
