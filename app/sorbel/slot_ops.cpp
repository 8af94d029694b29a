#include "app/sorbel/slot_ops.h"

#include <optional>
#include <utility>

#include "app/sorbel/binding_ops.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sorbel {
namespace {

using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kEmptyKey = "API Key 不能为空";
constexpr std::string_view kBindFirst = "请先绑定 Sorbel";

std::string no_slot(std::string_view id) {
  return "Sorbel 槽位不存在：" + std::string(id);
}

// The edit runs under the store's mutex; it answers an error to change nothing, else the status
// of the store it left, answered once the save succeeded.
StatusResult change_status(SlotStore& store,
                           const std::function<std::optional<std::string>(SorbelStore&)>& edit) {
  std::optional<std::string> refused;
  Json view;
  auto saved = store.change_if([&](SorbelStore& slots) {
    refused = edit(slots);
    if (!refused) view = store_status(slots);
    return !refused;
  });
  if (refused) return Err(std::move(*refused));
  if (!saved) return Err(std::move(saved).error());
  return view;
}

// "pro" is the first pro slot, made when there is none; any other id must be a slot's.
SlotBinding* pro_slot_mut(SorbelStore& slots, std::string_view id) {
  if (id == "pro") {
    if (slots.pros.empty()) slots.pros.push_back(SlotBinding{"pro", "", Binding{}});
    return &slots.pros.front();
  }
  for (SlotBinding& slot : slots.pros) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

// As `pro_slot_mut`, without making the first slot.
SlotBinding* pro_slot(SorbelStore& slots, std::string_view id) {
  if (id == "pro") return slots.pros.empty() ? nullptr : &slots.pros.front();
  return pro_slot_mut(slots, id);
}

bool has_control_character(std::string_view key) {
  for (std::size_t at = 0; at < key.size();) {
    const vintrel::utf8::Decoded read = vintrel::utf8::decode_at(key, at);
    const char32_t c = read.code_point;
    if (read.valid && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) return true;
    at += read.length;
  }
  return false;
}

template <typename Edit>
StatusResult on_pro(SlotStore& store, std::string_view id, Edit edit) {
  return change_status(store, [&](SorbelStore& slots) -> std::optional<std::string> {
    SlotBinding* slot = pro_slot_mut(slots, id);
    if (slot == nullptr) return no_slot(id);
    edit(*slot);
    return std::nullopt;
  });
}

template <typename Edit>
StatusResult on_keyed_pro(SlotStore& store, std::string_view id, Edit edit) {
  return change_status(store, [&](SorbelStore& slots) -> std::optional<std::string> {
    if (id != "pro" && pro_slot(slots, id) == nullptr) return no_slot(id);
    SlotBinding* slot = pro_slot(slots, id);
    if (slot == nullptr || !slot->binding.api_key) return std::string(kBindFirst);
    edit(*slot);
    return std::nullopt;
  });
}

template <typename Edit>
StatusResult on(SlotStore& store, Edit edit) {
  return change_status(store, [&](SorbelStore& slots) -> std::optional<std::string> {
    edit(slots);
    return std::nullopt;
  });
}

}  // namespace

std::optional<std::string> free_api_key(const SlotStore& store) {
  return store.snapshot().free.api_key;
}

vintrel::Result<std::optional<std::string>, std::string> pro_api_key_at(const SlotStore& store,
                                                                        std::string_view id) {
  SorbelStore slots = store.snapshot();
  if (id != "pro" && pro_slot(slots, id) == nullptr) return Err(no_slot(id));
  const SlotBinding* slot = pro_slot(slots, id);
  if (slot == nullptr) return std::optional<std::string>{};
  return slot->binding.api_key;
}

TeamIdentity team_identity(const SlotStore& store) {
  const SorbelStore slots = store.snapshot();
  return TeamIdentity{slots.team.owner_account_id, slots.team.team_id, slots.team.key_id,
                      slots.team.binding.api_key};
}

bool free_needs_repair(const SlotStore& store) {
  const SorbelStore slots = store.snapshot();
  return slots.free.api_key.has_value() && slots.free.enabled_models.empty();
}

Json status(const SlotStore& store) {
  return store_status(store.snapshot());
}

Json stale_model_slots(const SlotStore& store, std::int64_t max_age_s, std::int64_t now_unix) {
  return stale_models(store.snapshot(), max_age_s, now_unix);
}

StatusResult set_free_disabled(SlotStore& store, const Ids& models) {
  return on(store, [&](SorbelStore& slots) { set_disabled_models(slots.free, models); });
}

StatusResult set_free_context_window(SlotStore& store, const std::string& model,
                                     std::uint32_t window) {
  return on(store, [&](SorbelStore& slots) { set_context_override(slots.free, model, window); });
}

StatusResult save_team(SlotStore& store, const TeamIdentity& identity,
                       std::optional<std::string> key_name, const Ids& models) {
  return on(store, [&](SorbelStore& slots) {
    slots.team.owner_account_id = identity.owner_account_id;
    slots.team.team_id = identity.team_id;
    slots.team.key_id = identity.key_id;
    slots.team.key_name = key_name;
    slots.team.binding.api_key = identity.api_key;
    set_enabled_models(slots.team.binding, models);
  });
}

StatusResult set_team_enabled(SlotStore& store, const Ids& ids,
                              const std::vector<ModelInfo>& fetched) {
  return on(store, [&](SorbelStore& slots) { sync_models(slots.team.binding, ids, fetched); });
}

StatusResult set_team_disabled(SlotStore& store, const Ids& models) {
  return on(store, [&](SorbelStore& slots) { set_disabled_models(slots.team.binding, models); });
}

StatusResult set_team_context_window(SlotStore& store, const std::string& model,
                                     std::uint32_t window) {
  return on(store,
            [&](SorbelStore& slots) { set_context_override(slots.team.binding, model, window); });
}

StatusResult bind_pro_key(SlotStore& store, std::string_view key) {
  const std::string trimmed(vintrel::utf8::trim(key));
  if (trimmed.empty()) return Err(std::string(kEmptyKey));
  if (has_control_character(trimmed)) return Err(std::string("API Key 包含非法字符"));
  return on_pro(store, "pro", [&](SlotBinding& slot) {
    slot.binding.api_key = trimmed;
    slot.label = mask_api_key(trimmed);
  });
}

StatusResult save_pro_at(SlotStore& store, std::string_view id, std::string_view key,
                         const Ids& models) {
  const std::string trimmed(vintrel::utf8::trim(key));
  if (trimmed.empty()) return Err(std::string(kEmptyKey));
  return on_pro(store, id, [&](SlotBinding& slot) {
    slot.binding.api_key = trimmed;
    set_enabled_models(slot.binding, models);
    slot.binding.key_billing.reset();
    slot.label = mask_api_key(trimmed);
  });
}

StatusResult save_personal_key(SlotStore& store, std::string_view key, const Ids& ids,
                               const std::vector<ModelInfo>& fetched,
                               const std::optional<KeyBilling>& billing) {
  const std::string trimmed(vintrel::utf8::trim(key));
  if (trimmed.empty()) return Err(std::string(kEmptyKey));
  return on_pro(store, "pro", [&](SlotBinding& slot) {
    slot.binding.api_key = trimmed;
    sync_models(slot.binding, ids, fetched);
    slot.binding.key_billing = billing;
    slot.label = mask_api_key(trimmed);
  });
}

StatusResult resync_pro_models_at(SlotStore& store, std::string_view id, const Ids& ids,
                                  const std::vector<ModelInfo>& fetched) {
  return on_keyed_pro(store, id,
                      [&](SlotBinding& slot) { sync_models(slot.binding, ids, fetched); });
}

StatusResult set_pro_enabled_at(SlotStore& store, std::string_view id, const Ids& models) {
  return on_keyed_pro(store, id,
                      [&](SlotBinding& slot) { set_enabled_models(slot.binding, models); });
}

StatusResult set_pro_disabled_at(SlotStore& store, std::string_view id, const Ids& models) {
  return on_pro(store, id, [&](SlotBinding& slot) { set_disabled_models(slot.binding, models); });
}

StatusResult set_pro_context_window_at(SlotStore& store, std::string_view id,
                                       const std::string& model, std::uint32_t window) {
  return on_pro(store, id,
                [&](SlotBinding& slot) { set_context_override(slot.binding, model, window); });
}

StatusResult clear_pro_at(SlotStore& store, std::string_view id) {
  return change_status(store, [&](SorbelStore& slots) -> std::optional<std::string> {
    if (id == "pro") {
      SlotBinding& first = *pro_slot_mut(slots, "pro");
      first.binding = Binding{};
      first.label.clear();
      return std::nullopt;
    }
    const auto erased =
        std::erase_if(slots.pros, [&](const SlotBinding& slot) { return slot.id == id; });
    if (erased == 0) return no_slot(id);
    return std::nullopt;
  });
}

StatusResult mark_models_seen(SlotStore& store, std::string_view slot) {
  return change_status(store, [&](SorbelStore& slots) -> std::optional<std::string> {
    if (slot == "free") {
      slots.free.new_models.clear();
    } else if (slot == "team") {
      slots.team.binding.new_models.clear();
    } else if (SlotBinding* pro = pro_slot_mut(slots, slot)) {
      pro->binding.new_models.clear();
    } else {
      return no_slot(slot);
    }
    return std::nullopt;
  });
}

}  // namespace kelvane::sorbel
