// The hosted Sorbel model service as run preparation uses it: the key slots (free, team, pro),
// their model lists and recorded model metadata, the free slot's signing key, and the coding
// plan's model list.
//
// `StoredSorbelService` keeps the slots in `sorbel.json` (`SlotStore`): slot resolution for a
// turn, the default model, the free slot's key, model list and signing key, recorded metadata,
// and the models lists fetched from the service. The coding plan's model list is read by the
// reader the application gives it (the coding plan lives above this folder); without one it is
// refused as `NoSorbelService` refuses everything (resolving a slot there fails with
// `kNoHostedSlot`). Nothing reports a success that did not happen.
//
//   auto sorbel = sorbel::StoredSorbelService::open(sorbel::store_path());
//   if (!sorbel) return Err(sorbel.error());  // sorbel.json exists but cannot be read
//   auto slot = (*sorbel)->resolve_slot(model, named_slot, user_id, /*require_team_owner=*/true);
//   if (!slot) return Err(slot.error());
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sorbel/model_info.h"
#include "app/sorbel/slots.h"
#include "app/sorbel/sorbel_store.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sorbel {

inline constexpr vintrel::i18n::UiText kNoHostedSlot{vintrel::i18n::TextKey::NoHostedSlot};

// The slot that serves one hosted model.
struct ResolvedSorbel {
  std::string base_url;  // chat requests, no trailing "/"
  std::string models_base_url;
  std::optional<std::string> api_key{};
  std::optional<SorbelSignKey> sign_key{};  // the free slot's only
  std::optional<std::string> vision_helper{};
  // How the metadata operations name the slot: a pro slot's id or "team"; none for free.
  std::optional<std::string> slot_id{};
  std::optional<std::uint32_t> context_window{};
  VisionSupport supports_vision = VisionSupport::Unknown;
  std::uint8_t tier = kTierFree;
};

class SorbelService;

struct FetchModelsResult {
  bool ok = false;
  std::optional<std::uint16_t> status{};
  std::vector<ModelInfo> models{};
  std::string message{};
};

// One GET of `base_url` + "/models" with the trimmed key, bounded by `clock`; every outcome is a
// result, its message the user's text (the count, or why it failed).
[[nodiscard]] FetchModelsResult fetch_models_at(std::string_view base_url, std::string_view api_key,
                                                const vintrel::Clock& clock);

// The free key's list at the free base, asked up to three times while it fails or is empty,
// pausing 0.8 s and then 1.6 s on `clock`; a refused key (401, 403) is not asked again. The last
// answer is returned as it came.
[[nodiscard]] FetchModelsResult fetch_free_models(SorbelService& service, std::string_view api_key,
                                                  const vintrel::Clock& clock,
                                                  const vintrel::CancellationToken& cancel);

// {"ok", "status", "models", "message"}; no status is null.
[[nodiscard]] vintrel::json::Json to_json(const FetchModelsResult& result);

class SorbelService {
 public:
  virtual ~SorbelService() = default;

  [[nodiscard]] virtual vintrel::Result<std::optional<std::string>, std::string>
  default_model() = 0;
  // The API base of the current service environment, without "/v1"; none when no environment
  // is set up.
  [[nodiscard]] virtual std::optional<std::string> active_base_url() = 0;
  // `slot`: "free", "team", "pro", "pro/<id>", or none for automatic routing.
  [[nodiscard]] virtual vintrel::Result<ResolvedSorbel, std::string>
  resolve_slot(std::string_view model, const std::optional<std::string>& slot,
               const std::optional<std::string>& current_account, bool require_team_owner) = 0;
  [[nodiscard]] virtual vintrel::Result<std::optional<SorbelSignKey>, std::string>
  free_sign_key() = 0;
  // Stores the signing key a token refresh brought as the free slot's.
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  save_free_sign_key(const std::optional<SorbelSignKey>& key) = 0;
  // Whether the binding holds recorded metadata: the free (0) or team (2) binding, or the one a
  // label names ("team" is the team binding).
  [[nodiscard]] virtual vintrel::Result<bool, std::string> has_model_meta(std::uint8_t tier) = 0;
  [[nodiscard]] virtual vintrel::Result<bool, std::string>
  has_model_meta_at(std::string_view label) = 0;
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  record_model_meta(std::uint8_t tier, const std::vector<ModelInfo>& models) = 0;
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  record_model_meta_at(std::string_view label, const std::vector<ModelInfo>& models) = 0;
  // GET base + "/models" with the key.
  [[nodiscard]] virtual FetchModelsResult fetch_models_at(std::string_view base_url,
                                                          std::string_view api_key) = 0;
  // The coding plan's `support_models`, read with the account token; the error is the text of
  // the plan filter's log line.
  [[nodiscard]] virtual vintrel::Result<std::vector<std::string>, std::string>
  plan_support_models(std::string_view account_token) = 0;
  // Binds the login's key to the free slot with the enabled models `models` and its signing key.
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  save_free(std::string_view api_key, const std::vector<std::string>& models,
            const std::optional<SorbelSignKey>& sign_key) = 0;
  // Forget the free (team) slot's binding and save the account file.
  [[nodiscard]] virtual vintrel::Result<void, std::string> clear_free() = 0;
  [[nodiscard]] virtual vintrel::Result<void, std::string> clear_team() = 0;
  // The slots the front end's slot commands edit (`slot_ops.h`); none where no slot is kept.
  [[nodiscard]] virtual SlotStore* slot_store() { return nullptr; }
};

// No hosted slot exists in this build.
class NoSorbelService : public SorbelService {
 public:
  vintrel::Result<std::optional<std::string>, std::string> default_model() override;
  std::optional<std::string> active_base_url() override;
  vintrel::Result<ResolvedSorbel, std::string> resolve_slot(std::string_view,
                                                            const std::optional<std::string>&,
                                                            const std::optional<std::string>&,
                                                            bool) override;
  vintrel::Result<std::optional<SorbelSignKey>, std::string> free_sign_key() override;
  vintrel::Result<void, std::string>
  save_free_sign_key(const std::optional<SorbelSignKey>&) override;
  vintrel::Result<bool, std::string> has_model_meta(std::uint8_t) override;
  vintrel::Result<bool, std::string> has_model_meta_at(std::string_view) override;
  vintrel::Result<void, std::string> record_model_meta(std::uint8_t,
                                                       const std::vector<ModelInfo>&) override;
  vintrel::Result<void, std::string> record_model_meta_at(std::string_view,
                                                          const std::vector<ModelInfo>&) override;
  FetchModelsResult fetch_models_at(std::string_view, std::string_view) override;
  vintrel::Result<std::vector<std::string>, std::string>
      plan_support_models(std::string_view) override;
  vintrel::Result<void, std::string> save_free(std::string_view, const std::vector<std::string>&,
                                               const std::optional<SorbelSignKey>&) override;
  // Nothing is bound, so there is nothing to clear.
  vintrel::Result<void, std::string> clear_free() override;
  vintrel::Result<void, std::string> clear_team() override;
};

// The slots of `sorbel.json`; what the store cannot answer yet is refused as `NoSorbelService`
// refuses it.
class StoredSorbelService final : public NoSorbelService {
 public:
  // Reads the store at `file` once (see `SlotStore::open`).
  [[nodiscard]] static vintrel::Result<std::shared_ptr<StoredSorbelService>, std::string>
  open(std::filesystem::path file, const vintrel::Clock& clock = vintrel::Clock::real());

  // `clock` bounds the models requests and stamps the metadata's sync time.
  StoredSorbelService(std::unique_ptr<SlotStore> store, const vintrel::Clock& clock)
      : store_(std::move(store)), clock_(&clock) {}

  vintrel::Result<std::optional<std::string>, std::string> default_model() override;
  // The origin of the active service environment.
  std::optional<std::string> active_base_url() override;
  vintrel::Result<ResolvedSorbel, std::string>
  resolve_slot(std::string_view model, const std::optional<std::string>& slot,
               const std::optional<std::string>& current_account, bool require_team_owner) override;
  vintrel::Result<void, std::string>
  record_model_meta(std::uint8_t tier, const std::vector<ModelInfo>& models) override;
  vintrel::Result<void, std::string>
  record_model_meta_at(std::string_view label, const std::vector<ModelInfo>& models) override;
  FetchModelsResult fetch_models_at(std::string_view base_url, std::string_view api_key) override;
  vintrel::Result<void, std::string>
  save_free(std::string_view api_key, const std::vector<std::string>& models,
            const std::optional<SorbelSignKey>& sign_key) override;
  vintrel::Result<std::optional<SorbelSignKey>, std::string> free_sign_key() override;
  vintrel::Result<void, std::string>
  save_free_sign_key(const std::optional<SorbelSignKey>& key) override;
  vintrel::Result<bool, std::string> has_model_meta(std::uint8_t tier) override;
  vintrel::Result<bool, std::string> has_model_meta_at(std::string_view label) override;
  vintrel::Result<void, std::string> clear_free() override;
  vintrel::Result<void, std::string> clear_team() override;

  // How the coding plan's model list is read with an account token; set once, at start-up, before
  // any other thread uses the service.
  using PlanReader = std::function<vintrel::Result<std::vector<std::string>, std::string>(
      std::string_view account_token)>;
  void set_plan_reader(PlanReader reader) { plan_reader_ = std::move(reader); }
  vintrel::Result<std::vector<std::string>, std::string>
  plan_support_models(std::string_view account_token) override;

  SlotStore* slot_store() override { return store_.get(); }
  // Unix seconds on the service's clock.
  [[nodiscard]] std::int64_t now_unix() const;

  [[nodiscard]] SorbelStore snapshot() const { return store_->snapshot(); }

 private:
  std::unique_ptr<SlotStore> store_;
  const vintrel::Clock* clock_;
  PlanReader plan_reader_;
};

}  // namespace kelvane::sorbel
