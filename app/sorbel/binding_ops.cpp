#include "app/sorbel/binding_ops.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "engine/toolkit/json.h"

namespace kelvane::sorbel {
namespace {

using vintrel::json::Json;
using TypeOf = std::map<std::string, std::optional<std::string>, std::less<>>;

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

bool chat_by_map(const std::string& id, const TypeOf& types) {
  const auto found = types.find(id);
  return is_chat_model(id, found == types.end() ? std::nullopt : found->second);
}

// The chat models of `incoming` that this key's list did not hold yet; none for a first list
// or a list of another key.
std::vector<std::string> newly_added_chat_ids(const Binding& slot,
                                              const std::vector<std::string>& incoming,
                                              const TypeOf& types) {
  if (slot.enabled_models.empty()) return {};
  if (key_fingerprint(slot.api_key) != slot.models_key_fp) return {};
  std::vector<std::string> added;
  for (const std::string& id : incoming) {
    if (!contains(slot.enabled_models, id) && chat_by_map(id, types)) added.push_back(id);
  }
  return added;
}

void merge_new_models(Binding& slot, const std::vector<std::string>& added,
                      const std::vector<std::string>& incoming) {
  for (const std::string& id : added) {
    if (!contains(slot.new_models, id)) slot.new_models.push_back(id);
  }
  std::erase_if(slot.new_models, [&](const std::string& id) { return !contains(incoming, id); });
  slot.models_key_fp = key_fingerprint(slot.api_key);
}

TypeOf types_of(const std::map<std::string, StoredModelMeta>& meta) {
  TypeOf types;
  for (const auto& [id, entry] : meta) types.emplace(id, entry.model_type);
  return types;
}

TypeOf types_of(const std::vector<ModelInfo>& fetched) {
  TypeOf types;
  for (const ModelInfo& model : fetched) types.insert_or_assign(model.id, model.model_type);
  return types;
}

bool bound(const Binding& slot) {
  return slot.api_key && !slot.enabled_models.empty();
}

Json slot_fields(const Binding& slot, Json out) {
  std::map<std::string, StoredModelMeta> meta = slot.model_meta;
  for (auto& [id, entry] : meta) entry.context_len_from_server = entry.context_len.has_value();
  for (const auto& [id, window] : slot.context_overrides) {
    StoredModelMeta& entry = meta[id];
    if (!entry.context_len_from_server) entry.context_len = window;
  }
  Json models_meta = Json::object();
  for (const auto& [id, entry] : meta) models_meta[id] = to_json(entry);
  out["bound"] = bound(slot);
  out["key_mask"] = slot.api_key ? Json(mask_api_key(*slot.api_key)) : Json();
  out["enabled_models"] = slot.enabled_models;
  out["disabled_models"] = slot.disabled_models;
  out["models_meta"] = std::move(models_meta);
  out["key_billing"] = slot.key_billing ? to_json(*slot.key_billing) : Json();
  out["new_models"] = slot.new_models;
  return out;
}

}  // namespace

std::vector<std::string> active_models(const Binding& slot) {
  std::vector<std::string> active;
  for (const std::string& id : slot.enabled_models) {
    if (!contains(slot.disabled_models, id)) active.push_back(id);
  }
  return active;
}

std::optional<std::uint32_t> context_window_for(const Binding& slot, std::string_view model) {
  if (auto meta = slot.model_meta.find(std::string(model));
      meta != slot.model_meta.end() && meta->second.context_len) {
    return meta->second.context_len;
  }
  if (auto chosen = slot.context_overrides.find(std::string(model));
      chosen != slot.context_overrides.end()) {
    return chosen->second;
  }
  return std::nullopt;
}

void set_enabled_models(Binding& slot, const std::vector<std::string>& models) {
  merge_new_models(slot, newly_added_chat_ids(slot, models, types_of(slot.model_meta)), models);
  slot.enabled_models = models;
  slot.disabled_models = prune_disabled(slot.disabled_models, slot.enabled_models);
}

void set_disabled_models(Binding& slot, const std::vector<std::string>& models) {
  slot.disabled_models = prune_disabled(models, slot.enabled_models);
  if (auto fingerprint = key_fingerprint(slot.api_key)) {
    slot.model_prefs[*fingerprint] = ModelPrefs{slot.disabled_models, slot.enabled_models};
  }
}

void sync_models(Binding& slot, const std::vector<std::string>& ids,
                 const std::vector<ModelInfo>& fetched) {
  const TypeOf types = types_of(fetched);
  merge_new_models(slot, newly_added_chat_ids(slot, ids, types), ids);
  const std::optional<std::string> fingerprint = key_fingerprint(slot.api_key);
  const auto prefs = fingerprint ? slot.model_prefs.find(*fingerprint) : slot.model_prefs.end();
  std::vector<std::string> disabled;
  if (prefs == slot.model_prefs.end()) {
    disabled = default_disabled_beyond_top(ids, fetched);
  } else {
    disabled = prune_disabled(prefs->second.disabled, ids);
    for (const std::string& id : ids) {
      if (contains(prefs->second.known, id) || !chat_by_map(id, types)) continue;
      if (!contains(disabled, id)) disabled.push_back(id);
    }
  }
  slot.disabled_models = std::move(disabled);
  slot.enabled_models = ids;
  if (prefs != slot.model_prefs.end()) {
    prefs->second = ModelPrefs{slot.disabled_models, slot.enabled_models};
  }
}

void set_model_meta(Binding& slot, const std::vector<ModelInfo>& fetched, std::int64_t now_unix) {
  std::map<std::string, StoredModelMeta> meta;
  for (const ModelInfo& model : fetched) {
    meta.insert_or_assign(model.id,
                          StoredModelMeta{model.display_name, model.context_len, model.modalities,
                                          model.model_type, model.control_parameters, false});
  }
  slot.model_meta = std::move(meta);
  slot.models_synced_at = now_unix;
}

void set_context_override(Binding& slot, const std::string& model, std::uint32_t window) {
  if (window == 0) {
    slot.context_overrides.erase(model);
  } else {
    slot.context_overrides.insert_or_assign(model, window);
  }
}

bool is_stale(const Binding& slot, std::int64_t max_age_s, std::int64_t now_unix) {
  if (!slot.api_key) return false;
  if (!slot.models_synced_at) return true;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_unix, *slot.models_synced_at, &age)) {
    age = *slot.models_synced_at < 0 ? std::numeric_limits<std::int64_t>::max()
                                     : std::numeric_limits<std::int64_t>::min();
  }
  return age > max_age_s;
}

Json binding_status(const Binding& slot) {
  return slot_fields(slot, Json::object());
}

Json store_status(const SorbelStore& store) {
  Json pros = Json::array();
  bool any_bound = bound(store.free) || bound(store.team.binding);
  for (const SlotBinding& pro : store.pros) {
    any_bound = any_bound || bound(pro.binding);
    Json head = Json::object();
    head["id"] = pro.id;
    head["label"] = pro.binding.api_key ? mask_api_key(*pro.binding.api_key) : std::string();
    pros.push_back(slot_fields(pro.binding, std::move(head)));
  }
  Json out = Json::object();
  out["free"] = binding_status(store.free);
  out["pro"] = binding_status(store.pros.empty() ? Binding{} : store.pros.front().binding);
  out["team"] = binding_status(store.team.binding);
  out["bound"] = any_bound;
  out["pros"] = std::move(pros);
  return out;
}

Json stale_models(const SorbelStore& store, std::int64_t max_age_s, std::int64_t now_unix) {
  Json pros = Json::array();
  for (const SlotBinding& pro : store.pros) {
    if (is_stale(pro.binding, max_age_s, now_unix)) pros.push_back(pro.id);
  }
  Json out = Json::object();
  out["free"] = is_stale(store.free, max_age_s, now_unix);
  out["team"] = is_stale(store.team.binding, max_age_s, now_unix);
  out["pros"] = std::move(pros);
  return out;
}

}  // namespace kelvane::sorbel
