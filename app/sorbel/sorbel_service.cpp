#include "app/sorbel/sorbel_service.h"

#include <utility>

#include "app/sorbel_env/sorbel_env.h"

namespace kelvane::sorbel {
namespace {

vintrel::Err<std::string> no_slot() {
  return vintrel::Err(std::string(kNoHostedSlot));
}

}  // namespace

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
StoredSorbelService::open(std::filesystem::path file) {
  auto store = SlotStore::open(std::move(file));
  if (!store) return vintrel::Err(std::move(store).error());
  return std::make_shared<StoredSorbelService>(std::move(store).value());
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
