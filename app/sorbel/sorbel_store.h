// The hosted service's key slots as `sorbel.json` in the application data folder holds them:
// the free slot (the login's key with its request-signing key), at most one pro slot and the
// team slot, each with its model list, the user's choices, per-model metadata and overrides, and
// the key's billing sources.
//
// `parse_store` reads the current layout and two older ones (a single pro binding, and a single
// key at the top level) and migrates them; `store_text` writes the current layout, every key
// present, absent values as null. `SlotStore` owns the file: it reads it once, and every change
// is made under its mutex and saved, still under it, through the credential-file writer
// (`settings_file::replace`: a fresh 0600 file renamed over the old one, and a file that could not
// be read kept aside as "sorbel.json.corrupt" first).
//
// clang-format off
//   auto store = sorbel::SlotStore::open(sorbel::store_path());
//   if (!store) return Err(store.error());  // the file exists but cannot be read
//   auto saved = store->change([](sorbel::SorbelStore& slots) { slots.free.sign_key = key; });
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sorbel/model_info.h"
#include "app/sorbel/slots.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sorbel {

inline constexpr std::string_view kStoreFileName = "sorbel.json";

struct StoredModelMeta {
  std::optional<std::string> display_name{};
  std::optional<std::uint32_t> context_len{};
  std::vector<std::string> modalities{};
  std::optional<std::string> model_type{};
  std::optional<EffortConfig> control_parameters{};
  // Always false in the store; the status views fill it in for the front end.
  bool context_len_from_server = false;

  friend bool operator==(const StoredModelMeta&, const StoredModelMeta&) = default;
};

// The model choices remembered for one key: copies of a slot's disabled and enabled lists.
struct ModelPrefs {
  std::vector<std::string> disabled{};
  std::vector<std::string> known{};

  friend bool operator==(const ModelPrefs&, const ModelPrefs&) = default;
};

// The payment sources allowed for a key.
struct KeyBilling {
  bool system_managed = false;
  bool team = false;
  bool coding_plan = false;
  bool token_plan = false;
  bool balance = false;

  friend bool operator==(const KeyBilling&, const KeyBilling&) = default;
};

// The state of one slot. The signing key's expiry is stored as null when it is empty.
struct Binding {
  std::optional<std::string> api_key{};
  std::vector<std::string> enabled_models{};
  std::vector<std::string> disabled_models{};
  std::optional<SorbelSignKey> sign_key{};
  std::map<std::string, StoredModelMeta> model_meta{};
  std::map<std::string, std::uint32_t> context_overrides{};
  std::map<std::string, ModelPrefs> model_prefs{};  // by `key_fingerprint`
  std::optional<KeyBilling> key_billing{};
  std::vector<std::string> new_models{};
  std::optional<std::int64_t> models_synced_at{};  // Unix seconds
  std::optional<std::string> models_key_fp{};

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct SlotBinding {
  std::string id;
  std::string label;
  Binding binding{};

  friend bool operator==(const SlotBinding&, const SlotBinding&) = default;
};

struct TeamBinding {
  std::optional<std::string> owner_account_id{};
  std::optional<std::string> team_id{};
  std::optional<std::string> key_id{};
  std::optional<std::string> key_name{};
  Binding binding{};

  friend bool operator==(const TeamBinding&, const TeamBinding&) = default;
};

struct SorbelStore {
  Binding free{};
  std::vector<SlotBinding> pros{};  // at most one after loading
  TeamBinding team{};

  friend bool operator==(const SorbelStore&, const SorbelStore&) = default;
};

// The key trimmed: its first 3 characters, "..." and its last 4 when it is longer than 8 bytes;
// "***" otherwise.
[[nodiscard]] std::string mask_api_key(std::string_view key);
// The first 16 lower-case hexadecimal digits of the SHA-256 of the trimmed key; none without a
// key.
[[nodiscard]] std::optional<std::string> key_fingerprint(const std::optional<std::string>& key);
// The entries of `disabled` that `enabled` lists, in their order.
[[nodiscard]] std::vector<std::string> prune_disabled(const std::vector<std::string>& disabled,
                                                      const std::vector<std::string>& enabled);

// The JSON forms of the records (`EffortConfig`'s is beside `ModelInfo`), keys in the stored order
// (also what the status views and the account key list send, in compact form).
[[nodiscard]] vintrel::json::Json to_json(const StoredModelMeta& meta);
[[nodiscard]] vintrel::json::Json to_json(const KeyBilling& billing);
[[nodiscard]] vintrel::json::Json to_json(const SorbelStore& store);

// The stored text of any of the three layouts, migrated to the current one; none when it is not
// JSON, a value has the wrong type, or a record lacks a required key.
[[nodiscard]] std::optional<SorbelStore> parse_store(std::string_view text);
// The pretty JSON text of the current layout, without a final line feed.
[[nodiscard]] std::string store_text(const SorbelStore& store);

// "sorbel.json" in `app_home::app_data_dir()`.
[[nodiscard]] std::filesystem::path store_path();

// Reads the store at `file`: the empty store when there is no file or it does not parse (the
// file is then left alone until the next save keeps it aside); fails with the system's error text
// when the file exists but cannot be read as UTF-8 text.
[[nodiscard]] vintrel::Result<SorbelStore, std::string>
load_store(const std::filesystem::path& file);
// Replaces `file` with `store_text(store)` through the credential-file writer. Fails with the
// system's error text.
[[nodiscard]] vintrel::Result<void, std::string> write_store(const std::filesystem::path& file,
                                                             const SorbelStore& store);

// The process's slot store: the file read once, then the in-memory store is the truth and every
// change rewrites the whole file under the one mutex (never held across a network wait).
class SlotStore {
 public:
  [[nodiscard]] static vintrel::Result<std::unique_ptr<SlotStore>, std::string>
  open(std::filesystem::path file);

  // A copy of the store as it stands.
  [[nodiscard]] SorbelStore snapshot() const;
  // Applies `edit` and saves, both under the mutex. A failed save keeps the change in memory and
  // reports the error.
  [[nodiscard]] vintrel::Result<void, std::string>
  change(const std::function<void(SorbelStore&)>& edit);
  // As `change`, but an edit that answers false changed nothing and nothing is saved.
  [[nodiscard]] vintrel::Result<void, std::string>
  change_if(const std::function<bool(SorbelStore&)>& edit);

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  SlotStore(std::filesystem::path file, SorbelStore store)
      : file_(std::move(file)), store_(std::move(store)) {}

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  SorbelStore store_;
};

}  // namespace kelvane::sorbel
