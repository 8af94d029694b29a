/*
 * Turns a stored session and the command's input into one AgentRequest, or into the error text
 * that stops the run. A session with its own provider takes model and settings from there and
 * skips the hosted steps; the others pass through slot, signing key, model facts and, if needed,
 * image description. The order matters: the model is chosen before the slot that serves it, and
 * the signing switch is applied before the key is copied for later use. Failed lookups of optional
 * facts leave the run going, while a missing API key or vision helper ends it.
 */
#include "app/kernel_host/driver/agent_request.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/auth/login_exchange.h"
#include "app/kernel_host/driver/image_description.h"
#include "app/providers/providers.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::kernel_host::run_prep {
namespace {

using sorbel::SorbelSignKey;
using sorbel::VisionSupport;
using vintrel::Err;

constexpr std::string_view kAgentStart = "agent_start";
constexpr std::string_view kUnknownTier = "未知的 Sorbel 档位标识，按自动路由处理：";
constexpr std::string_view kRefreshBroughtNoKey =
    "免费档缺签名密钥，补领未拿到新密钥，本轮将不带签名头发出";
constexpr std::string_view kRenewalFailedKeptKey =
    "免费档签名密钥临近过期但续期未成功，沿用现有密钥";
constexpr std::string_view kNoKeyAfterFailure = "免费档缺签名密钥且补领失败，本轮将不带签名头发出";
constexpr std::string_view kRecordContextFailed = "记录模型上下文失败：";
constexpr std::string_view kRecordHelperFailed = "记录视觉辅助模型失败：";
constexpr std::string_view kPlanFilterFailed = "取套餐模型清单失败，本次不按套餐过滤：";
constexpr std::string_view kSignKeyStoreFailed = "刷新后写入 sign_key 失败：";

// A tier outside the three, such as kNoTier for a session that names no slot, gives no label
// rather than an error.
std::optional<std::string> tier_label(std::uint8_t tier) {
  switch (tier) {
  case sorbel::kTierFree: return "free";
  case sorbel::kTierPro: return "pro";
  case sorbel::kTierTeam: return "team";
  default: return std::nullopt;
  }
}

// The free slot's key for this run: the current one while it is not due, else a renewed one.
std::optional<SorbelSignKey> free_slot_key(RunPrepServices& services,
                                           std::optional<SorbelSignKey> current,
                                           std::string_view device_id) {
  // A key that is not yet due returns here without touching the account service. From here on the
  // function never fails: whatever goes wrong, the caller gets the old key back, which may be
  // empty, and the run goes on.
  if (current && !sorbel::needs_refresh(*current, services.local_now())) return current;
  const bool had_key = current.has_value();
  // Why a renewal failed is never shown: it may speak of the account token.
  auto refreshed = auth::ensure_fresh_token(services.auth(), device_id);
  // A call that succeeds with an outcome other than Refreshed is treated like a failure, since
  // only Refreshed is taken to bring a new key.
  if (!refreshed || refreshed->kind != auth::RefreshOutcome::Kind::Refreshed) {
    vintrel::log::line(kAgentStart, had_key ? kRenewalFailedKeptKey : kNoKeyAfterFailure);
    return current;
  }
  // Written to the slot after the account's lock is released: the slot store has its own.
  if (auto stored = services.sorbel().save_free_sign_key(refreshed->sign_key); !stored) {
    // A failed write is only logged; the read below then decides whether a key is there.
    vintrel::log::line("auth", std::string(kSignKeyStoreFailed) + stored.error());
  }
  // The key is read back from the slot store instead of being taken from the refresh answer, so
  // the run uses what the store holds. If the read fails or finds nothing, the old key is used.
  auto renewed = services.sorbel().free_sign_key();
  if (renewed && *renewed) return std::move(*renewed);
  if (!had_key) vintrel::log::line(kAgentStart, kRefreshBroughtNoKey);
  return current;
}

std::vector<sorbel::ModelIdAndType> ids_and_types(const std::vector<sorbel::ModelInfo>& models) {
  std::vector<sorbel::ModelIdAndType> out;
  out.reserve(models.size());
  for (const auto& model : models) out.emplace_back(model.id, model.model_type);
  return out;
}

// Where the slot's metadata is recorded: the free binding by tier, the others by label.
struct MetaBinding {
  std::uint8_t tier;
  std::string label;  // "team", the pro slot's id, or "pro"
};

// The label matters only for slots that are not free. A free slot may get "pro" here as well, but
// has_meta and record_meta check the tier first and never read its label.
MetaBinding meta_binding(const sorbel::ResolvedSorbel& slot) {
  if (slot.tier == sorbel::kTierTeam) return {slot.tier, "team"};
  return {slot.tier, slot.slot_id.value_or("pro")};
}

// An error means the store could not tell, which differs from false (nothing recorded); the caller
// fetches the model list only on false.
vintrel::Result<bool, std::string> has_meta(sorbel::SorbelService& service,
                                            const MetaBinding& binding) {
  if (binding.tier == sorbel::kTierFree) return service.has_model_meta(binding.tier);
  return service.has_model_meta_at(binding.label);
}

// Must choose between tier and label exactly as has_meta does, or facts would be written under one
// binding and looked up under another. A failed write is logged and does not stop the run.
void record_meta(sorbel::SorbelService& service, const MetaBinding& binding,
                 const std::vector<sorbel::ModelInfo>& models, std::string_view failure_prefix) {
  auto recorded = binding.tier == sorbel::kTierFree
                      ? service.record_model_meta(binding.tier, models)
                      : service.record_model_meta_at(binding.label, models);
  if (!recorded) vintrel::log::line(kAgentStart, std::string(failure_prefix) + recorded.error());
}

// Whether the run's images must be described for a model of this image support.
bool must_describe(VisionSupport support, std::string_view model) {
  // A stated Yes or a stated lack of support is final; the model's name is consulted only when
  // support is Unknown.
  if (support == VisionSupport::Yes) return false;
  if (support == VisionSupport::Unknown) return !vintrel::provider::model_suggests_vision(model);
  return true;
}

}  // namespace

vintrel::Result<AgentRequest, std::string>
resolve_agent_request(RunPrepServices& services, std::string session_id, std::string working_dir,
                      std::vector<chat_message::ChatMessage> messages,
                      std::optional<std::vector<vintrel::kernel::ImageContent>> images,
                      const vintrel::CancellationToken& cancel) {
  AgentRequest request;

  // 1-2. The account and the stored session; neither failing is an error.
  if (auto status = services.auth().status(); status && status->logged_in && status->user) {
    request.user_id = status->user->id;
  }
  std::optional<session_store::SessionMeta> stored;
  if (auto loaded = services.load_session(working_dir, session_id)) stored = std::move(*loaded);

  // 3. The slot the session names.
  std::optional<std::string> named_slot;
  std::uint8_t named_tier = sorbel::kNoTier;
  // Stays true unless one of the user's own providers is found, so a session that is not stored,
  // or has no provider, runs hosted with no slot named.
  bool hosted = true;
  if (stored && stored->provider) {
    const std::string& provider_id = *stored->provider;
    // Three kinds of id leave the run hosted: a known slot, which is passed on by name, an unknown
    // tier, which is logged and routed automatically, and an id starting with "cli/", which names
    // no slot here.
    const sorbel::SentinelSlot slot = sorbel::slot_from_sentinel(provider_id);
    if (slot.kind == sorbel::SentinelSlot::Kind::Slot) {
      named_slot = slot.text;
      named_tier = sorbel::tier_of_slot(slot.text);
    } else if (slot.kind == sorbel::SentinelSlot::Kind::Unknown) {
      vintrel::log::line("sorbel", std::string(kUnknownTier) + provider_id);
    } else if (!provider_id.starts_with("cli/")) {
      // 4. One of the user's own providers.
      auto input = providers::get_session_provider_config(provider_id, stored->model);
      // There is no fallback to the hosted service: a session bound to its own provider fails if
      // that provider's settings cannot be built.
      if (!input) return Err(input.error().display());
      request.user_provider = std::move(*input);
      hosted = false;
    }
  }
  // The label follows the tier the session names, while slot_kind below follows the slot that was
  // resolved. A session without a named slot that lands on the free slot has slot_kind kTierFree
  // and no label.
  if (hosted) request.tier_label = tier_label(named_tier);

  // 5. The model. An own-key run keeps its provider's model: the hosted default names a model
  // the user's endpoint does not serve.
  if (request.user_provider) {
    request.model = request.user_provider->model;
  } else if (stored && stored->model) {
    request.model = *stored->model;
  } else if (auto fallback = services.sorbel().default_model(); fallback && *fallback) {
    // A failed lookup and an empty default both lead on to the built-in fallback model.
    request.model = std::move(**fallback);
  } else {
    request.model = std::string(kFallbackModel);
  }

  std::optional<sorbel::ResolvedSorbel> slot;
  std::string device_id;
  if (hosted) {
    // 6. The slot that serves the model.
    auto resolved = services.sorbel().resolve_slot(request.model, named_slot, request.user_id,
                                                   /*require_team_owner=*/true);
    if (!resolved) return Err(std::move(resolved).error());
    // A key of blanks counts as missing. The trim serves this test only; the key is passed on as
    // the slot holds it.
    if (!resolved->api_key || vintrel::utf8::trim(*resolved->api_key).empty()) {
      return Err(std::string(kBindKeyFirst));
    }
    slot = std::move(*resolved);
    device_id = services.device_id();

    // 7. The free slot's signing key, renewed when missing or due.
    if (slot->tier == sorbel::kTierFree) {
      slot->sign_key = free_slot_key(services, std::move(slot->sign_key), device_id);
    }

    // 8. What is known of the model, learnt once per binding from the slot's model list.
    const MetaBinding binding = meta_binding(*slot);
    auto known = has_meta(services.sorbel(), binding);
    // All three conditions must hold before the list is fetched: the store answered, it has
    // nothing for this binding, and the slot brought no window. If the store fails, the run
    // continues with what the slot already says.
    if (known && !*known && !slot->context_window) {
      sorbel::FetchModelsResult list =
          services.sorbel().fetch_models_at(slot->models_base_url, *slot->api_key);
      // A failed fetch is no error: the slot's values stay as they were and nothing is recorded.
      if (list.ok) {
        const auto entry = std::find_if(list.models.begin(), list.models.end(),
                                        [&](const auto& m) { return m.id == request.model; });
        if (entry != list.models.end()) {
          slot->context_window = entry->context_len;
          slot->supports_vision = sorbel::modalities_supports_vision(entry->modalities);
        } else {
          // The model is not in the list, so nothing is claimed about it; must_describe then goes
          // by the model's name.
          slot->context_window.reset();
          slot->supports_vision = VisionSupport::Unknown;
        }
        // A helper the slot already names is kept; the list only fills a gap.
        if (!slot->vision_helper) {
          slot->vision_helper = sorbel::find_vision_helper_id(ids_and_types(list.models));
        }
        // The whole list is recorded, not just this run's model, because the record belongs to the
        // binding.
        record_meta(services.sorbel(), binding, list.models, kRecordContextFailed);
      }
    }

    // 9. The signing switch of debug.json.
    if (!services.sign_enabled()) slot->sign_key.reset();

    request.api_key = *slot->api_key;
    request.base_url = slot->base_url;
    request.sign_key = slot->sign_key;
    request.context_window = slot->context_window;
    request.vision_support = slot->supports_vision;
    request.slot_kind = slot->tier;
  } else {
    request.vision_support = VisionSupport::Unknown;
    request.slot_kind = sorbel::kNoTier;
  }

  std::vector<vintrel::kernel::ImageContent> given =
      images ? std::move(*images) : std::vector<vintrel::kernel::ImageContent>{};
  // 10. Images for a hosted model that cannot read them are described by the slot's helper.
  if (slot && !given.empty() && must_describe(slot->supports_vision, request.model)) {
    const MetaBinding binding = meta_binding(*slot);
    std::optional<std::string> helper = slot->vision_helper;
    // Step 8 may have been skipped because the window was known, or its fetch may have failed, so
    // the list is requested here when a helper is still missing.
    if (!helper) {
      sorbel::FetchModelsResult list =
          services.sorbel().fetch_models_at(slot->models_base_url, *slot->api_key);
      if (list.ok) {
        helper = sorbel::find_vision_helper_id(ids_and_types(list.models));
        record_meta(services.sorbel(), binding, list.models, kRecordHelperFailed);
      }
    }
    if (slot->tier == sorbel::kTierFree) {
      // Stays empty when there is no access token or the plan lookup fails; the helper is then
      // resolved with an empty plan list instead of stopping the run.
      std::vector<std::string> plan_models;
      if (auto token = services.auth().access_token()) {
        auto listed = services.sorbel().plan_support_models(*token);
        if (listed) {
          plan_models = std::move(*listed);
        } else {
          vintrel::log::line("sorbel", std::string(kPlanFilterFailed) + listed.error());
        }
      }
      helper = sorbel::resolve_free_vision_helper(helper, plan_models);
    }
    if (!helper) return Err(std::string(kNoVisionHelper));

    DescriptionTarget target{.base_url = slot->base_url,
                             .api_key = *slot->api_key,
                             .helper_model = *helper,
                             .sign_key = request.sign_key,
                             .device_id = device_id};
    // Counted now because the images are moved into the call below, and the event needs their
    // number afterwards.
    const std::size_t image_count = given.size();
    auto described = describe_images(services.http_client(), services.clock(), target,
                                     std::move(messages), std::move(given), cancel);
    if (!described) return Err(std::move(described).error());
    messages = std::move(described->messages);
    // A moved-from vector has no guaranteed content. Clearing it makes sure the request carries
    // the descriptions without the images.
    given.clear();
    request.description_chars = described->description_chars;
    services.record_vision_caption(session_id, image_count, described->description_chars,
                                   request.user_id);
  }

  // 11. The request, with the stored session's settings.
  request.session_id = std::move(session_id);
  request.working_dir = std::move(working_dir);
  request.messages = std::move(messages);
  request.images = std::move(given);
  // Without a stored session the defaults of AgentRequest stand, for example AcceptEdits as the
  // permission mode.
  if (stored) {
    request.reasoning_effort = stored->reasoning_effort;
    request.expert = stored->expert;
    request.anchor_capability_id = stored->anchor_capability_id;
    request.project_id = stored->project_id;
    request.group_dir = stored->group_dir;
    request.project_session = stored->kind == session_settings::SessionKind::Project;
    request.permission_mode = stored->permission_mode;
  }
  return request;
}

std::optional<provider::SigningMaterial> signing_material(const AgentRequest& request,
                                                          std::string_view device_id) {
  if (!request.sign_key) return std::nullopt;
  return provider::SigningMaterial{request.sign_key->key_id, request.sign_key->sign_key,
                                   std::string(device_id)};
}

}  // namespace kelvane::kernel_host::run_prep
