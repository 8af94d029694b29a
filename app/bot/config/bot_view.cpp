/*
 * Translates between stored bot records and the JSON of the settings screen. Outward, `view_of`
 * joins a record with its live state from the `ConnectionBook`, and `to_json` writes the result;
 * the secret's text is not copied, only whether one resolves and where it comes from. Inward,
 * `read_patch` decodes a change into a `BotPatch`, where an unset field means leave as it is, and
 * `apply_patch` merges it into a record. `is_connection_change` tells from the patch alone whether
 * connection settings were sent. Saving and reconnecting are left to the caller.
 */
#include "app/bot/config/bot_view.h"

#include "app/app_home/settings_file.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot {
namespace {

using vintrel::Err;
using vintrel::json::Json;

std::string_view status_word(ConnStatus::Kind kind) {
  switch (kind) {
  case ConnStatus::Kind::Connecting: return "connecting";
  case ConnStatus::Kind::Connected: return "connected";
  case ConnStatus::Kind::Reconnecting: return "reconnecting";
  case ConnStatus::Kind::Error: return "error";
  }
  // Reached only by a value outside the kinds above. The switch has no default case, so a compiler
  // that warns about unhandled enumerators will point here when a kind is added.
  return "connecting";
}

std::string trimmed(std::string_view text) {
  return std::string(vintrel::utf8::trim(text));
}

// The fields of a patch in their declared order, which the array form reads by position.
enum class PatchField {
  Name,
  Enabled,
  ReplyGranularity,
  WorkspaceScope,
  WorkingDirs,
  CredentialId,
  Secret,
  SecretEnv,
  Domain,
};

struct PatchKey {
  std::string_view key;
  PatchField field;
};

// The order is a contract, since the array form is matched by index, and an optional key shifts
// those behind it. With an id key and secret keys but no domain there are 5 + 1 + 2 = 8 entries
// and the secret sits at index 6; without the id key it sits at index 5.
std::vector<PatchKey> patch_keys(const ChannelSpec& spec) {
  std::vector<PatchKey> keys{
      {"name", PatchField::Name},
      {"enabled", PatchField::Enabled},
      {"reply_granularity", PatchField::ReplyGranularity},
      {"workspace_scope", PatchField::WorkspaceScope},
      {"working_dirs", PatchField::WorkingDirs},
  };
  if (!spec.id_key.empty()) keys.push_back({spec.id_key, PatchField::CredentialId});
  if (!spec.secret_key.empty()) {
    keys.push_back({spec.secret_key, PatchField::Secret});
    keys.push_back({spec.secret_env_key, PatchField::SecretEnv});
  }
  if (spec.has_domain) keys.push_back({"domain", PatchField::Domain});
  return keys;
}

template <class T>
vintrel::Result<std::optional<T>, std::string> read_optional(const Json& value,
                                                             std::string_view path) {
  // Null counts as not sent, so it cannot clear a field; a text is cleared with an empty string
  // and a list with an empty array.
  if (value.is_null()) return std::optional<T>();
  auto decoded = vintrel::json::decode<T>(value, path);
  if (!decoded) return Err(decoded.error().message);
  return std::optional<T>(std::move(decoded).value());
}

// `T` follows from the slot, so the type of the patch field decides what JSON is accepted for it.
template <class T>
vintrel::Result<void, std::string> read_into(std::optional<T>& slot, const Json& value,
                                             std::string_view path) {
  VINTREL_TRY(slot, read_optional<T>(value, path));
  return {};
}

vintrel::Result<void, std::string> read_field(BotPatch& patch, PatchField field, const Json& value,
                                              std::string_view path) {
  switch (field) {
  case PatchField::Name: return read_into(patch.name, value, path);
  case PatchField::Enabled: return read_into(patch.enabled, value, path);
  case PatchField::ReplyGranularity: return read_into(patch.reply_granularity, value, path);
  case PatchField::WorkspaceScope: return read_into(patch.workspace_scope, value, path);
  case PatchField::WorkingDirs: return read_into(patch.working_dirs, value, path);
  case PatchField::CredentialId: return read_into(patch.credential_id, value, path);
  case PatchField::Secret: {
    // Decoding comes first because the mask is compared with the decoded text, exactly and
    // untrimmed. A null leaves the slot unset, which does not equal the mask.
    VINTREL_TRY_VOID(read_into(patch.secret, value, path));
    // The settings screen shows a stored secret as the mask; the mask coming back means the
    // user left the secret as it was, never that the mask is the new secret.
    if (patch.secret == settings_file::kMaskedValue) patch.secret.reset();
    return {};
  }
  case PatchField::SecretEnv: return read_into(patch.secret_env, value, path);
  case PatchField::Domain: return read_into(patch.domain, value, path);
  }
  return {};
}

}  // namespace

BotView view_of(const BotRecord& bot, Channel channel, const ConnectionBook& connections) {
  const ChannelSpec& spec = channel_spec(channel);
  BotView view;
  view.kind = channel;
  view.running = connections.is_running(bot.id);
  // For a channel with `auth` these fields keep their initial values, and `to_json` does not write
  // them.
  if (!spec.has_auth) {
    const std::optional<ConnStatus> status = connections.status(bot.id);
    if (status) {
      view.status = std::string(status_word(status->kind));
      if (status->kind == ConnStatus::Kind::Error) view.error = status->error;
    } else {
      // No status is known yet: a running bot is shown as on its way, any other as disconnected.
      view.status = view.running ? "connecting" : "disconnected";
    }
    view.has_secret = resolve_secret(bot, channel).has_value();
    // `resolve_secret` prefers a stored secret that is not blank, so one that resolves while the
    // stored text is blank must come from the variable. A stored "abc" gives true and false for
    // the two flags; a blank one with the variable set gives true and true.
    view.secret_from_env = view.has_secret && vintrel::utf8::trim(bot.secret).empty();
  }
  view.id = bot.id;
  view.name = bot.name;
  view.channel = bot.channel;
  view.enabled = bot.enabled;
  view.reply_granularity = bot.reply_granularity;
  view.workspace_scope = bot.workspace_scope;
  view.working_dirs = bot.working_dirs;
  view.credential_id = bot.credential_id;
  // Shown as stored, so it can be blank while the channel's default variable supplies the secret.
  view.secret_env = bot.secret_env;
  view.domain = bot.domain;
  view.configured = configured(bot, channel);
  view.bound = bot.auth.has_value();
  view.allowed_senders = bot.allowed_senders;
  view.owner_code = bot.owner_code;
  return view;
}

Json to_json(const BotView& view) {
  const ChannelSpec& spec = channel_spec(view.kind);
  Json out = Json::object();
  out["id"] = view.id;
  out["name"] = view.name;
  out["channel"] = view.channel;
  out["enabled"] = view.enabled;
  out["reply_granularity"] = view.reply_granularity;
  out["workspace_scope"] = view.workspace_scope;
  out["working_dirs"] = view.working_dirs;
  if (spec.has_auth) {
    out["bound"] = view.bound;
    out["running"] = view.running;
  } else {
    if (!spec.id_key.empty()) out[std::string(spec.id_key)] = view.credential_id;
    // These names are used without a test for emptiness, so a channel without `auth` must have all
    // its secret keys named in its spec.
    out[std::string(spec.has_secret_key)] = view.has_secret;
    out[std::string(spec.secret_from_env_key)] = view.secret_from_env;
    out[std::string(spec.secret_env_key)] = view.secret_env;
    if (spec.has_domain) out["domain"] = view.domain;
    out["configured"] = view.configured;
    out["running"] = view.running;
    out["status"] = view.status;
    // The key is left out, not set to null, when there is no error.
    if (view.error) out["error"] = *view.error;
  }
  out["allowed_senders"] = view.allowed_senders;
  out["owner_code"] = view.owner_code;
  return out;
}

Json to_json(const std::vector<BotView>& views) {
  Json out = Json::array();
  for (const BotView& view : views) out.push_back(to_json(view));
  return out;
}

// Takes an object, or an array with one element for each entry of `patch_keys`. The first failure
// ends the reading, and as no record is touched here, a bad patch changes nothing.
vintrel::Result<BotPatch, std::string> read_patch(const Json& value, Channel channel) {
  const ChannelSpec& spec = channel_spec(channel);
  const std::vector<PatchKey> keys = patch_keys(spec);
  BotPatch patch;
  if (value.is_array()) {
    // The length must match exactly. With 8 keys, 6 elements give "invalid length 6" and the
    // expected count, while 10 give "invalid length 10, expected fewer elements in array". An
    // element to be left unchanged is sent as null.
    if (value.size() != keys.size()) {
      if (value.size() < keys.size()) {
        return Err("invalid length " + std::to_string(value.size()) + ", expected struct " +
                   std::string(spec.patch_name) + " with " + std::to_string(keys.size()) +
                   " elements");
      }
      return Err("invalid length " + std::to_string(value.size()) +
                 ", expected fewer elements in array");
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      VINTREL_TRY_VOID(
          read_field(patch, keys[i].field, value[i], vintrel::json::element_path("patch", i)));
    }
    return patch;
  }
  if (!value.is_object()) {
    return Err("invalid type: " + std::string(vintrel::json::type_name(value)) +
               ", expected struct " + std::string(spec.patch_name));
  }
  // The loop walks the known keys, not the members of the object, so unknown members are ignored.
  for (const PatchKey& key : keys) {
    const auto member = value.find(key.key);
    if (member == value.end()) continue;
    VINTREL_TRY_VOID(
        read_field(patch, key.field, *member, vintrel::json::member_path("patch", key.key)));
  }
  // Read apart from `patch_keys`, because an entry there would lengthen the array form, which has
  // no place for the allow-list.
  if (const auto senders = value.find("allowed_senders"); senders != value.end()) {
    VINTREL_TRY_VOID(read_into(patch.allowed_senders, *senders, "patch.allowed_senders"));
  }
  return patch;
}

// Presence counts, not difference: sending the same id again is a change. A secret sent back as
// the mask is not, since `read_field` has already unset it. Enabling or renaming a bot does not
// count either.
bool is_connection_change(const BotPatch& patch, Channel channel) {
  if (channel_spec(channel).has_auth) return false;
  return patch.credential_id || patch.secret || patch.secret_env || patch.domain;
}

void apply_patch(BotRecord& bot, const BotPatch& patch) {
  if (patch.name) bot.name = *patch.name;
  if (patch.enabled) bot.enabled = *patch.enabled;
  if (patch.reply_granularity) bot.reply_granularity = *patch.reply_granularity;
  if (patch.workspace_scope) bot.workspace_scope = *patch.workspace_scope;
  if (patch.working_dirs) bot.working_dirs = *patch.working_dirs;
  if (patch.credential_id) bot.credential_id = trimmed(*patch.credential_id);
  // A secret of spaces only is stored as empty, which makes `resolve_secret` turn to the variable.
  if (patch.secret) bot.secret = trimmed(*patch.secret);
  if (patch.secret_env) bot.secret_env = trimmed(*patch.secret_env);
  if (patch.domain) bot.domain = *patch.domain;
  if (patch.allowed_senders) {
    // The sent list replaces the old one, and rebuilding it through `allow_sender` drops blanks
    // and repeats: " u1", "u1" and "" become the single entry "u1".
    bot.allowed_senders.clear();
    for (const std::string& sender : *patch.allowed_senders) {
      allow_sender(bot, vintrel::utf8::trim(sender));
    }
    // Must follow the rebuilding, as it judges the finished list: when nobody is left and no code
    // is pending, a new one is issued.
    ensure_owner_code(bot);
  }
}

}  // namespace kelvane::bot
