// FakeSorbelService: the hosted model service's slot store as a test sets it up: one slot that
// `resolve_slot` answers (or its failure), every resolution asked for recorded, and the free
// slot's signing key kept in memory (its store can be made to fail).
//
//   FakeSorbelService sorbel;
//   sorbel.slot = sorbel::ResolvedSorbel{.base_url = server.url("/v1"), .api_key = "sk-team"};
//   auto provider = gui::resolve_continuity_provider(auth, sorbel, "m", "sorbel/team");
//   EXPECT_EQ(sorbel.resolutions[0].slot, "team");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sorbel/sorbel_service.h"

namespace kelvane::testing {

class FakeSorbelService : public sorbel::SorbelService {
 public:
  struct Resolution {
    std::string model;
    std::optional<std::string> slot;
    std::optional<std::string> account;
    bool require_team_owner = false;
  };

  vintrel::Result<std::optional<std::string>, std::string> default_model() override {
    if (default_model_failure) return vintrel::Err(*default_model_failure);
    return default_model_id;
  }
  std::optional<std::string> active_base_url() override { return std::nullopt; }
  vintrel::Result<sorbel::ResolvedSorbel, std::string>
  resolve_slot(std::string_view model, const std::optional<std::string>& named,
               const std::optional<std::string>& account, bool require_team_owner) override {
    resolutions.push_back({std::string(model), named, account, require_team_owner});
    if (!slot) return vintrel::Err(std::string(sorbel::kNoHostedSlot));
    return *slot;
  }
  vintrel::Result<std::optional<sorbel::SorbelSignKey>, std::string> free_sign_key() override {
    return saved_key;
  }
  vintrel::Result<void, std::string>
  save_free_sign_key(const std::optional<sorbel::SorbelSignKey>& key) override {
    ++key_saves;
    if (key_store_failure) return vintrel::Err(*key_store_failure);
    saved_key = key;
    return {};
  }
  vintrel::Result<void, std::string>
  save_free(std::string_view key, const std::vector<std::string>& models,
            const std::optional<sorbel::SorbelSignKey>& sign_key) override {
    free_saves.push_back({std::string(key), models, sign_key});
    if (free_save_failure) return vintrel::Err(*free_save_failure);
    return {};
  }
  sorbel::SlotStore* slot_store() override { return store.get(); }
  vintrel::Result<void, std::string> clear_free() override { return {}; }
  vintrel::Result<void, std::string> clear_team() override { return {}; }
  vintrel::Result<bool, std::string> has_model_meta(std::uint8_t) override { return false; }
  vintrel::Result<bool, std::string> has_model_meta_at(std::string_view) override { return false; }
  vintrel::Result<void, std::string>
  record_model_meta(std::uint8_t, const std::vector<sorbel::ModelInfo>&) override {
    return {};
  }
  vintrel::Result<void, std::string>
  record_model_meta_at(std::string_view, const std::vector<sorbel::ModelInfo>&) override {
    return {};
  }
  sorbel::FetchModelsResult fetch_models_at(std::string_view, std::string_view) override {
    return {};
  }
  vintrel::Result<std::vector<std::string>, std::string>
  plan_support_models(std::string_view) override {
    return std::vector<std::string>();
  }

  // None: every resolution fails with `sorbel::kNoHostedSlot`.
  struct FreeSave {
    std::string key;
    std::vector<std::string> models;
    std::optional<sorbel::SorbelSignKey> sign_key;
  };
  std::vector<FreeSave> free_saves;
  std::optional<std::string> free_save_failure;
  std::optional<sorbel::ResolvedSorbel> slot;
  // The slots whose models the service offers; none keeps no slot at all.
  std::unique_ptr<sorbel::SlotStore> store;
  std::optional<std::string> default_model_id;
  std::optional<std::string> default_model_failure;
  std::vector<Resolution> resolutions;
  std::optional<sorbel::SorbelSignKey> saved_key;
  std::optional<std::string> key_store_failure;
  int key_saves = 0;
};

}  // namespace kelvane::testing
