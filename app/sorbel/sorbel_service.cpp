#include "app/sorbel/sorbel_service.h"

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

vintrel::Result<void, std::string> NoSorbelService::clear_free() {
  return {};
}

vintrel::Result<void, std::string> NoSorbelService::clear_team() {
  return {};
}

}  // namespace kelvane::sorbel
