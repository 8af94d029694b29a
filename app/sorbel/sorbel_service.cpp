#include "app/sorbel/sorbel_service.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/sorbel/binding_ops.h"
#include "app/sorbel/endpoints.h"
#include "app/sorbel_env/sorbel_env.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sorbel {
namespace {

vintrel::Err<std::string> no_slot() {
  return vintrel::Err(std::string(kNoHostedSlot));
}

}  // namespace

vintrel::json::Json to_json(const FetchModelsResult& result) {
  vintrel::json::Json models = vintrel::json::Json::array();
  for (const ModelInfo& model : result.models) models.push_back(to_json(model));
  vintrel::json::Json out = vintrel::json::Json::object();
  out["ok"] = result.ok;
  out["status"] = vintrel::json::or_null(result.status);
  out["models"] = std::move(models);
  out["message"] = result.message;
  return out;
}

vintrel::Result<std::optional<std::string>, std::string> NoSorbelService::default_model() {
  return std::optional<std::string>();
}

std::optional<std::string> NoSorbelService::active_base_url() { return std::nullopt; }

vintrel::Result<ResolvedSorbel, std::string>
NoSorbelService::resolve_slot(std::string_view, const std::optional<std::string>&,
                              const std::optional<std::string>&, bool) {
  return no_slot();
}

vintrel::Result<std::optional<SorbelSignKey>, std::string> NoSorbelService::free_sign_key() {
  return std::optional<SorbelSignKey>();
}

vintrel::Result<void, std::string>
NoSorbelService::save_free_sign_key(const std::optional<SorbelSignKey>&) {
  return no_slot();
}

vintrel::Result<bool, std::string> NoSorbelService::has_model_meta(std::uint8_t) {
  return no_slot();
}

vintrel::Result<bool, std::string> NoSorbelService::has_model_meta_at(std::string_view) {
  return no_slot();
}

vintrel::Result<void, std::string>
NoSorbelService::record_model_meta(std::uint8_t, const std::vector<ModelInfo>&) {
  return no_slot();
}

vintrel::Result<void, std::string>
NoSorbelService::record_model_meta_at(std::string_view, const std::vector<ModelInfo>&) {
  return no_slot();
}

FetchModelsResult NoSorbelService::fetch_models_at(std::string_view, std::string_view) {
  return FetchModelsResult{false, std::nullopt, {}, std::string(kNoHostedSlot)};
}

vintrel::Result<std::vector<std::string>, std::string>
NoSorbelService::plan_support_models(std::string_view) {
  return no_slot();
}

vintrel::Result<void, std::string> NoSorbelService::save_free(std::string_view,
                                                              const std::vector<std::string>&,
                                                              const std::optional<SorbelSignKey>&) {
  return no_slot();
}

vintrel::Result<void, std::string> NoSorbelService::clear_free() {
  return {};
}

vintrel::Result<void, std::string> NoSorbelService::clear_team() {
  return {};
}

vintrel::Result<std::shared_ptr<StoredSorbelService>, std::string>
StoredSorbelService::open(std::filesystem::path file, const vintrel::Clock& clock) {
  auto store = SlotStore::open(std::move(file));
  if (!store) return vintrel::Err(std::move(store).error());
  return std::make_shared<StoredSorbelService>(std::move(store).value(), clock);
}

namespace {

bool lists(const Binding& slot, std::string_view model) {
  return std::find(slot.enabled_models.begin(), slot.enabled_models.end(), model) !=
         slot.enabled_models.end();
}

bool usable(const Binding& slot) {
  return slot.api_key && !slot.enabled_models.empty();
}

// What a real slot adds to its tier's URLs: the model's window, its image support and a helper.
void describe_model(ResolvedSorbel& out, const Binding& slot, std::string_view model) {
  out.api_key = slot.api_key;
  out.context_window = context_window_for(slot, model);
  if (auto meta = slot.model_meta.find(std::string(model)); meta != slot.model_meta.end()) {
    out.supports_vision = modalities_supports_vision(meta->second.modalities);
  }
  std::vector<ModelIdAndType> helpers;
  for (const auto& [id, meta] : slot.model_meta) helpers.emplace_back(id, meta.model_type);
  out.vision_helper = find_vision_helper_id(helpers);
}

ResolvedSorbel free_slot(const Binding& slot, std::string_view model) {
  ResolvedSorbel out;
  out.base_url = endpoints::base_url(endpoints::Base::Coding);
  out.models_base_url = out.base_url;
  describe_model(out, slot, model);
  out.sign_key = slot.sign_key;
  out.tier = kTierFree;
  return out;
}

ResolvedSorbel keyed_slot(const Binding& slot, std::string_view model, std::string slot_id,
                          std::uint8_t tier) {
  ResolvedSorbel out;
  out.base_url = endpoints::base_url(endpoints::Base::ApiV1);
  out.models_base_url = out.base_url;
  describe_model(out, slot, model);
  out.slot_id = std::move(slot_id);
  out.tier = tier;
  return out;
}

ResolvedSorbel pro_slot(const SlotBinding& slot, std::string_view model) {
  return keyed_slot(slot.binding, model, slot.id, kTierPro);
}

ResolvedSorbel team_slot(const TeamBinding& slot, std::string_view model) {
  return keyed_slot(slot.binding, model, "team", kTierTeam);
}

vintrel::Result<ResolvedSorbel, std::string> automatic(const SorbelStore& slots,
                                                       std::string_view model) {
  for (const SlotBinding& pro : slots.pros) {
    if (lists(pro.binding, model)) return pro_slot(pro, model);
  }
  if (lists(slots.free, model)) return free_slot(slots.free, model);
  if (lists(slots.team.binding, model)) return team_slot(slots.team, model);
  for (const SlotBinding& pro : slots.pros) {
    if (usable(pro.binding)) return pro_slot(pro, model);
  }
  if (usable(slots.team.binding)) return team_slot(slots.team, model);
  return free_slot(slots.free, model);
}

vintrel::Result<ResolvedSorbel, std::string> named(const SorbelStore& slots, std::string_view model,
                                                   std::string_view name) {
  constexpr std::string_view kProPrefix = "pro/";
  if (name == "free") return free_slot(slots.free, model);
  if (name == "team") return team_slot(slots.team, model);
  if (name == "pro") {
    if (!slots.pros.empty()) return pro_slot(slots.pros.front(), model);
    ResolvedSorbel keyless;
    keyless.base_url = endpoints::base_url(endpoints::Base::ApiV1);
    keyless.models_base_url = keyless.base_url;
    keyless.tier = kTierPro;
    return keyless;
  }
  if (name.starts_with(kProPrefix)) {
    const std::string_view id = name.substr(kProPrefix.size());
    if (id == "pro" && !slots.pros.empty()) return pro_slot(slots.pros.front(), model);
    for (const SlotBinding& pro : slots.pros) {
      if (pro.id == id) return pro_slot(pro, model);
    }
    return vintrel::Err("Sorbel 槽位不存在：" + std::string(id));
  }
  return vintrel::Err("未知 Sorbel 槽位：" + std::string(name));
}

}  // namespace

vintrel::Result<std::optional<std::string>, std::string> StoredSorbelService::default_model() {
  const SorbelStore slots = store_->snapshot();
  for (const SlotBinding& pro : slots.pros) {
    if (auto active = active_models(pro.binding); !active.empty()) return active.front();
  }
  if (auto active = active_models(slots.free); !active.empty()) return active.front();
  return std::optional<std::string>();
}

vintrel::Result<ResolvedSorbel, std::string>
StoredSorbelService::resolve_slot(std::string_view model, const std::optional<std::string>& slot,
                                  const std::optional<std::string>& current_account,
                                  bool require_team_owner) {
  const SorbelStore slots = store_->snapshot();
  auto resolved = slot ? named(slots, model, *slot) : automatic(slots, model);
  if (!resolved) return resolved;
  if (require_team_owner && resolved->tier == kTierTeam) {
    const bool owner = current_account && slots.team.owner_account_id &&
                       *current_account == *slots.team.owner_account_id;
    if (!owner) resolved->api_key.reset();
  }
  return resolved;
}

vintrel::Result<std::vector<std::string>, std::string>
StoredSorbelService::plan_support_models(std::string_view account_token) {
  if (!plan_reader_) return NoSorbelService::plan_support_models(account_token);
  return plan_reader_(account_token);
}

std::int64_t StoredSorbelService::now_unix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch())
      .count();
}

vintrel::Result<void, std::string>
StoredSorbelService::record_model_meta(std::uint8_t tier, const std::vector<ModelInfo>& models) {
  if (tier == kTierPro) return record_model_meta_at("pro", models);
  const std::int64_t now = now_unix();
  return store_->change([&](SorbelStore& slots) {
    set_model_meta(tier == kTierTeam ? slots.team.binding : slots.free, models, now);
  });
}

vintrel::Result<void, std::string>
StoredSorbelService::record_model_meta_at(std::string_view label,
                                          const std::vector<ModelInfo>& models) {
  if (label == "team") return record_model_meta(kTierTeam, models);
  const std::int64_t now = now_unix();
  bool found = true;
  auto saved = store_->change_if([&](SorbelStore& slots) {
    if (label == "pro") {
      if (slots.pros.empty()) slots.pros.push_back(SlotBinding{"pro", "", Binding{}});
      set_model_meta(slots.pros.front().binding, models, now);
      return true;
    }
    for (SlotBinding& pro : slots.pros) {
      if (pro.id == label) {
        set_model_meta(pro.binding, models, now);
        return true;
      }
    }
    found = false;
    return false;
  });
  if (!found) return vintrel::Err("Sorbel 槽位不存在：" + std::string(label));
  return saved;
}

FetchModelsResult StoredSorbelService::fetch_models_at(std::string_view base_url,
                                                       std::string_view api_key) {
  return sorbel::fetch_models_at(base_url, api_key, *clock_);
}

FetchModelsResult fetch_models_at(std::string_view base_url, std::string_view api_key,
                                  const vintrel::Clock& clock) {
  const std::string_view key = vintrel::utf8::trim(api_key);
  using vintrel::i18n::TextKey;
  if (key.empty()) {
    return FetchModelsResult{
        false, std::nullopt, {}, std::string(vintrel::i18n::t(TextKey::SorbelKeyEmpty))};
  }
  auto request = vintrel::http::HttpRequest::get(
      std::string(vintrel::text::without_trailing_slashes(base_url)) + "/models");
  request.header(std::string(sorbel_env::kRequestIdHeader), sorbel_env::new_sb_request_id());
  request.bearer_auth(std::string(key));
  const vintrel::CancellationToken never;
  auto reply = endpoints::send(*sorbel_env::http_client(), std::move(request), clock, never);
  if (!reply) {
    return FetchModelsResult{
        false,
        std::nullopt,
        {},
        vintrel::i18n::t_format(TextKey::SorbelUnreachable, {reply.error().text})};
  }
  if (reply->status != 200) {
    return FetchModelsResult{
        false, reply->status, {}, fetch_error_message(reply->status, reply->body)};
  }
  auto models = parse_models_body(reply->body);
  if (!models) {
    return FetchModelsResult{
        false,
        reply->status,
        {},
        vintrel::i18n::t_format(TextKey::SorbelModelsUnparsed, {models.error()})};
  }
  std::string message =
      vintrel::i18n::t_format(TextKey::SorbelModelsVerified, {std::to_string(models->size())});
  return FetchModelsResult{true, reply->status, std::move(models).value(), std::move(message)};
}

FetchModelsResult fetch_free_models(SorbelService& service, std::string_view api_key,
                                    const vintrel::Clock& clock,
                                    const vintrel::CancellationToken& cancel) {
  constexpr int kAttempts = 3;
  constexpr std::chrono::milliseconds kPauseStep{800};
  const std::string base = endpoints::base_url(endpoints::Base::Coding);
  for (int attempt = 1;; ++attempt) {
    FetchModelsResult result = service.fetch_models_at(base, api_key);
    if (result.ok && !result.models.empty()) return result;
    if (result.status == 401 || result.status == 403 || attempt == kAttempts) return result;
    if (!clock.sleep_for(kPauseStep * attempt, cancel)) return result;
  }
}

vintrel::Result<void, std::string>
StoredSorbelService::save_free(std::string_view api_key, const std::vector<std::string>& models,
                               const std::optional<SorbelSignKey>& sign_key) {
  const std::string key(vintrel::utf8::trim(api_key));
  if (key.empty()) return vintrel::Err(std::string("apikey 不能为空"));
  return store_->change([&](SorbelStore& slots) {
    Binding& free = slots.free;
    const bool same_key = free.api_key && *free.api_key == key;
    free.api_key = key;
    set_enabled_models(free, models);
    if (sign_key) {
      free.sign_key = sign_key;
    } else if (!same_key) {
      free.sign_key.reset();
    }
  });
}

std::optional<std::string> StoredSorbelService::active_base_url() {
  return sorbel_env::active_api_base();
}

vintrel::Result<std::optional<SorbelSignKey>, std::string> StoredSorbelService::free_sign_key() {
  return store_->snapshot().free.sign_key;
}

vintrel::Result<void, std::string>
StoredSorbelService::save_free_sign_key(const std::optional<SorbelSignKey>& key) {
  return store_->change([&](SorbelStore& slots) { slots.free.sign_key = key; });
}

vintrel::Result<bool, std::string> StoredSorbelService::has_model_meta(std::uint8_t tier) {
  const SorbelStore slots = store_->snapshot();
  if (tier == kTierFree) return !slots.free.model_meta.empty();
  if (tier == kTierTeam) return !slots.team.binding.model_meta.empty();
  return false;
}

vintrel::Result<bool, std::string> StoredSorbelService::has_model_meta_at(std::string_view label) {
  const SorbelStore slots = store_->snapshot();
  if (label == "team") return !slots.team.binding.model_meta.empty();
  // "pro" always names the first pro slot.
  for (const SlotBinding& slot : slots.pros) {
    if (slot.id == label || label == "pro") return !slot.binding.model_meta.empty();
  }
  return false;
}

vintrel::Result<void, std::string> StoredSorbelService::clear_free() {
  return store_->change([](SorbelStore& slots) { slots.free = Binding{}; });
}

vintrel::Result<void, std::string> StoredSorbelService::clear_team() {
  return store_->change([](SorbelStore& slots) { slots.team = TeamBinding{}; });
}

}  // namespace kelvane::sorbel
