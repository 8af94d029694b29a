#include "app/sorbel/sorbel_store.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/app_home/settings_file.h"
#include "engine/capabilities/digest.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sorbel {
namespace {

namespace stdfs = std::filesystem;
using vintrel::json::Json;

constexpr std::size_t kMaskHeadChars = 3;
constexpr std::size_t kMaskTailChars = 4;
constexpr std::size_t kMaskMinBytes = 9;
constexpr std::size_t kFingerprintDigits = 16;
constexpr std::string_view kMigratedProId = "pro";
constexpr std::string_view kFreeSource = "coding_plan";

// Reading: every helper gives false when the value is there but of the wrong form, which makes
// the whole file unparsable; a missing key (or null where null is allowed) leaves `out` alone.
using Object = Json;

const Json* member(const Object& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool read_text(const Object& object, std::string_view key, std::optional<std::string>& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_required_text(const Object& object, std::string_view key, std::string& out) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_bool(const Object& object, std::string_view key, bool& out) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

template <class Int>
bool read_int(const Json& value, Int& out) {
  auto decoded = vintrel::json::decode<Int>(value, "$");
  if (!decoded) return false;
  out = *decoded;
  return true;
}

template <class Int>
bool read_optional_int(const Object& object, std::string_view key, std::optional<Int>& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return true;
  Int number{};
  if (!read_int(*value, number)) return false;
  out = number;
  return true;
}

bool read_texts(const Object& object, std::string_view key, std::vector<std::string>& out) {
  const Json* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_array()) return false;
  out.clear();
  for (const Json& item : *value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// An object of records keyed by text; `read_one` reads one value.
template <class T, class Read>
bool read_map(const Object& object, std::string_view key, std::map<std::string, T>& out,
              Read read_one) {
  const Json* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_object()) return false;
  for (const auto& [name, item] : value->items()) {
    T record{};
    if (!read_one(item, record)) return false;
    out[name] = std::move(record);
  }
  return true;
}

// A record that may be null or missing; present, it must be an object that `read_one` accepts.
template <class T, class Read>
bool read_optional_record(const Object& object, std::string_view key, std::optional<T>& out,
                          Read read_one) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_object()) return false;
  T record{};
  if (!read_one(*value, record)) return false;
  out = std::move(record);
  return true;
}

bool read_effort(const Json& value, EffortConfig& out) {
  return value.is_object() && read_texts(value, "reasoning_effort", out.reasoning_effort);
}

bool read_meta(const Json& value, StoredModelMeta& out) {
  // `context_len_from_server` is ignored on reading: the store always holds false.
  return value.is_object() && read_text(value, "display_name", out.display_name) &&
         read_optional_int(value, "context_len", out.context_len) &&
         read_texts(value, "modalities", out.modalities) &&
         read_text(value, "model_type", out.model_type) &&
         read_optional_record(value, "control_parameters", out.control_parameters, read_effort);
}

bool read_prefs(const Json& value, ModelPrefs& out) {
  return value.is_object() && read_texts(value, "disabled", out.disabled) &&
         read_texts(value, "known", out.known);
}

bool read_billing(const Json& value, KeyBilling& out) {
  return read_bool(value, "system_managed", out.system_managed) &&
         read_bool(value, "team", out.team) && read_bool(value, "coding_plan", out.coding_plan) &&
         read_bool(value, "token_plan", out.token_plan) && read_bool(value, "balance", out.balance);
}

bool read_sign_key(const Json& value, SorbelSignKey& out) {
  std::optional<std::string> expire_at;
  if (!read_required_text(value, "key_id", out.key_id) ||
      !read_required_text(value, "sign_key", out.sign_key) ||
      !read_text(value, "expire_at", expire_at)) {
    return false;
  }
  out.expire_at = expire_at.value_or("");
  return true;
}

bool read_binding(const Json& value, Binding& out) {
  return value.is_object() && read_text(value, "api_key", out.api_key) &&
         read_texts(value, "enabled_models", out.enabled_models) &&
         read_texts(value, "disabled_models", out.disabled_models) &&
         read_optional_record(value, "sign_key", out.sign_key, read_sign_key) &&
         read_map(value, "model_meta", out.model_meta, read_meta) &&
         read_map(value, "context_overrides", out.context_overrides,
                  [](const Json& item, std::uint32_t& n) { return read_int(item, n); }) &&
         read_map(value, "model_prefs", out.model_prefs, read_prefs) &&
         read_optional_record(value, "key_billing", out.key_billing, read_billing) &&
         read_texts(value, "new_models", out.new_models) &&
         read_optional_int(value, "models_synced_at", out.models_synced_at) &&
         read_text(value, "models_key_fp", out.models_key_fp);
}

bool read_slot(const Json& value, SlotBinding& out) {
  return value.is_object() && read_required_text(value, "id", out.id) &&
         read_required_text(value, "label", out.label) && read_binding(value, out.binding);
}

bool read_team(const Json& value, TeamBinding& out) {
  return value.is_object() && read_text(value, "owner_account_id", out.owner_account_id) &&
         read_text(value, "team_id", out.team_id) && read_text(value, "key_id", out.key_id) &&
         read_text(value, "key_name", out.key_name) && read_binding(value, out.binding);
}

// The reading form of the file: the current layout and the two older ones.
struct RawStore {
  std::optional<Binding> free;
  std::optional<Binding> pro;
  std::optional<std::vector<SlotBinding>> pros;
  std::optional<TeamBinding> team;
  std::optional<std::string> api_key;
  std::vector<std::string> enabled_models;
  std::vector<std::string> disabled_models;
  std::optional<std::string> model;
  std::optional<std::string> source;
};

bool read_pros(const Object& object, std::optional<std::vector<SlotBinding>>& out) {
  const Json* value = member(object, "pros");
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_array()) return false;
  std::vector<SlotBinding> slots;
  for (const Json& item : *value) {
    SlotBinding slot;
    if (!read_slot(item, slot)) return false;
    slots.push_back(std::move(slot));
  }
  out = std::move(slots);
  return true;
}

std::optional<RawStore> read_raw(const Json& root) {
  if (!root.is_object()) return std::nullopt;
  RawStore raw;
  const bool read = read_optional_record(root, "free", raw.free, read_binding) &&
                    read_optional_record(root, "pro", raw.pro, read_binding) &&
                    read_pros(root, raw.pros) &&
                    read_optional_record(root, "team", raw.team, read_team) &&
                    read_text(root, "api_key", raw.api_key) &&
                    read_texts(root, "enabled_models", raw.enabled_models) &&
                    read_texts(root, "disabled_models", raw.disabled_models) &&
                    read_text(root, "model", raw.model) && read_text(root, "source", raw.source);
  if (!read) return std::nullopt;
  return raw;
}

SlotBinding migrated_pro(Binding binding) {
  std::string label = mask_api_key(binding.api_key.value_or(""));
  return SlotBinding{std::string(kMigratedProId), std::move(label), std::move(binding)};
}

SorbelStore migrate(RawStore raw) {
  SorbelStore store;
  store.team = std::move(raw.team).value_or(TeamBinding{});
  if (raw.pros) {
    store.free = std::move(raw.free).value_or(Binding{});
    if (!raw.pros->empty()) store.pros.push_back(std::move(raw.pros->front()));
    return store;
  }
  if (raw.free || raw.pro) {
    store.free = std::move(raw.free).value_or(Binding{});
    Binding pro = std::move(raw.pro).value_or(Binding{});
    if (pro.api_key) store.pros.push_back(migrated_pro(std::move(pro)));
    return store;
  }
  Binding single;
  single.enabled_models = std::move(raw.enabled_models);
  if (single.enabled_models.empty() && raw.model) single.enabled_models.push_back(*raw.model);
  single.disabled_models = prune_disabled(raw.disabled_models, single.enabled_models);
  single.api_key = std::move(raw.api_key);
  if (raw.source == kFreeSource) {
    store.free = std::move(single);
  } else if (single.api_key) {
    store.pros.push_back(migrated_pro(std::move(single)));
  }
  return store;
}

Json texts_json(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

template <class T, class Write>
Json map_json(const std::map<std::string, T>& records, Write write_one) {
  Json out = Json::object();
  for (const auto& [name, record] : records) out[name] = write_one(record);
  return out;
}

Json sign_key_json(const SorbelSignKey& key) {
  Json out = Json::object();
  out["key_id"] = key.key_id;
  out["sign_key"] = key.sign_key;
  out["expire_at"] = key.expire_at.empty() ? Json(nullptr) : Json(key.expire_at);
  return out;
}

Json prefs_json(const ModelPrefs& prefs) {
  Json out = Json::object();
  out["disabled"] = texts_json(prefs.disabled);
  out["known"] = texts_json(prefs.known);
  return out;
}

// The `Binding` keys, in their order, added to `out`.
void put_binding(Json& out, const Binding& binding) {
  using vintrel::json::or_null;
  out["api_key"] = or_null(binding.api_key);
  out["enabled_models"] = texts_json(binding.enabled_models);
  out["disabled_models"] = texts_json(binding.disabled_models);
  out["sign_key"] = binding.sign_key ? sign_key_json(*binding.sign_key) : Json(nullptr);
  out["model_meta"] =
      map_json(binding.model_meta, [](const StoredModelMeta& meta) { return to_json(meta); });
  out["context_overrides"] =
      map_json(binding.context_overrides, [](std::uint32_t value) { return Json(value); });
  out["model_prefs"] = map_json(binding.model_prefs, prefs_json);
  out["key_billing"] = binding.key_billing ? to_json(*binding.key_billing) : Json(nullptr);
  out["new_models"] = texts_json(binding.new_models);
  out["models_synced_at"] = or_null(binding.models_synced_at);
  out["models_key_fp"] = or_null(binding.models_key_fp);
}

bool parses(std::string_view text) {
  return parse_store(text).has_value();
}

}  // namespace

std::string mask_api_key(std::string_view key) {
  const std::string_view trimmed = vintrel::utf8::trim(key);
  if (trimmed.size() < kMaskMinBytes) return "***";
  const std::size_t chars = vintrel::utf8::char_count(trimmed);
  const std::string_view head = vintrel::utf8::take_chars(trimmed, kMaskHeadChars);
  const std::string_view tail = trimmed.substr(
      vintrel::utf8::take_chars(trimmed, chars - std::min(chars, kMaskTailChars)).size());
  return std::string(head) + "..." + std::string(tail);
}

std::optional<std::string> key_fingerprint(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return vintrel::capabilities::sha256_hex(vintrel::utf8::trim(*key)).substr(0, kFingerprintDigits);
}

std::vector<std::string> prune_disabled(const std::vector<std::string>& disabled,
                                        const std::vector<std::string>& enabled) {
  std::vector<std::string> kept;
  for (const std::string& id : disabled) {
    if (std::find(enabled.begin(), enabled.end(), id) != enabled.end()) kept.push_back(id);
  }
  return kept;
}

Json to_json(const StoredModelMeta& meta) {
  using vintrel::json::or_null;
  Json out = Json::object();
  out["display_name"] = or_null(meta.display_name);
  out["context_len"] = or_null(meta.context_len);
  out["modalities"] = texts_json(meta.modalities);
  out["model_type"] = or_null(meta.model_type);
  out["control_parameters"] =
      meta.control_parameters ? to_json(*meta.control_parameters) : Json(nullptr);
  out["context_len_from_server"] = meta.context_len_from_server;
  return out;
}

Json to_json(const KeyBilling& billing) {
  Json out = Json::object();
  out["system_managed"] = billing.system_managed;
  out["team"] = billing.team;
  out["coding_plan"] = billing.coding_plan;
  out["token_plan"] = billing.token_plan;
  out["balance"] = billing.balance;
  return out;
}

Json to_json(const SorbelStore& store) {
  Json out = Json::object();
  Json free = Json::object();
  put_binding(free, store.free);
  out["free"] = std::move(free);
  Json pros = Json::array();
  for (const SlotBinding& slot : store.pros) {
    Json item = Json::object();
    item["id"] = slot.id;
    item["label"] = slot.label;
    put_binding(item, slot.binding);
    pros.push_back(std::move(item));
  }
  out["pros"] = std::move(pros);
  Json team = Json::object();
  team["owner_account_id"] = vintrel::json::or_null(store.team.owner_account_id);
  team["team_id"] = vintrel::json::or_null(store.team.team_id);
  team["key_id"] = vintrel::json::or_null(store.team.key_id);
  team["key_name"] = vintrel::json::or_null(store.team.key_name);
  put_binding(team, store.team.binding);
  out["team"] = std::move(team);
  return out;
}

std::optional<SorbelStore> parse_store(std::string_view text) {
  auto root = vintrel::json::parse_strict(text);
  if (!root) return std::nullopt;
  auto raw = read_raw(*root);
  if (!raw) return std::nullopt;
  return migrate(std::move(*raw));
}

std::string store_text(const SorbelStore& store) {
  return vintrel::json::dump_pretty(to_json(store));
}

stdfs::path store_path() {
  return app_home::app_data_dir() / kStoreFileName;
}

vintrel::Result<SorbelStore, std::string> load_store(const stdfs::path& file) {
  std::error_code missing;
  (void)stdfs::status(file, missing);
  if (missing) return SorbelStore{};
  if (stdfs::is_directory(file, missing)) {
    return vintrel::Err(std::make_error_code(std::errc::is_a_directory).message() + ": " +
                        file.string());
  }
  errno = 0;
  const std::optional<std::string> text = settings_file::read_text(file);
  if (!text) {
    const int cause = errno == 0 ? EIO : errno;
    return vintrel::Err(std::error_code(cause, std::generic_category()).message() + ": " +
                        file.string());
  }
  if (!vintrel::utf8::is_valid(*text)) {
    return vintrel::Err("stream did not contain valid UTF-8: " + file.string());
  }
  return parse_store(*text).value_or(SorbelStore{});
}

vintrel::Result<void, std::string> write_store(const stdfs::path& file, const SorbelStore& store) {
  return settings_file::replace(file, store_text(store), parses);
}

vintrel::Result<std::unique_ptr<SlotStore>, std::string> SlotStore::open(stdfs::path file) {
  auto store = load_store(file);
  if (!store) return vintrel::Err(std::move(store).error());
  return std::unique_ptr<SlotStore>(new SlotStore(std::move(file), std::move(*store)));
}

SorbelStore SlotStore::snapshot() const {
  std::lock_guard guard(mutex_);
  return store_;
}

vintrel::Result<void, std::string>
SlotStore::change(const std::function<void(SorbelStore&)>& edit) {
  std::lock_guard guard(mutex_);
  edit(store_);
  return write_store(file_, store_);
}

vintrel::Result<void, std::string>
SlotStore::change_if(const std::function<bool(SorbelStore&)>& edit) {
  std::lock_guard guard(mutex_);
  if (!edit(store_)) return {};
  return write_store(file_, store_);
}

}  // namespace kelvane::sorbel
