/*
 * Converts a channel's bots file to records and back, and answers from a record which secret
 * counts and who may talk to the bot. Reading and writing are steered by the channel's
 * `ChannelSpec`: an empty key name or a false flag leaves a field out, so `read_record` and
 * `record_json` must test the same conditions. An owner code is issued with a new record, spent by
 * `claim_owner`, and issued again by `ensure_owner_code` once nobody is allowed. Changes touch
 * only the record passed in; storing it is the caller's part.
 */
#include "app/bot/config/bot_record.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <openssl/rand.h>
#include <uuid/uuid.h>

#include "engine/capabilities/process_secrets.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot {
namespace {

using vintrel::Err;
using vintrel::json::Json;
using vintrel::json::ObjectReader;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool blank(std::string_view text) {
  return vintrel::utf8::trim(text).empty();
}

// Parses a whole stored text: one JSON object, strict (no repeated key, no comment, nothing
// after it), with no byte-order mark in front (the JSON library would skip one silently).
vintrel::Result<Json, std::string> parse_object(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return Err(std::string("unexpected byte-order mark"));
  auto parsed = vintrel::json::parse_strict(text);
  if (!parsed) return Err(parsed.error().message);
  // Valid JSON such as `[]` or `3` gets this far and is refused here, so callers may look up
  // members without testing the type.
  if (!parsed->is_object()) {
    return Err("expected an object, found " + std::string(vintrel::json::type_name(*parsed)));
  }
  return std::move(parsed).value();
}

// Failures stay in the reader instead of being returned, so the caller must test `ok()` on that
// reader before it uses the result.
Auth read_auth(ObjectReader& object) {
  Auth auth;
  auth.bot_token = object.required<std::string>("botToken");
  auth.base_url = object.required<std::string>("baseUrl");
  return auth;
}

// Fields are read straight through and the reader is tested once at the end, so a partly filled
// record never leaves this function. A field read with `required` has no fallback; one read with
// `value_or` names its own.
vintrel::Result<BotRecord, std::string> read_record(const Json& value, std::string path,
                                                    const ChannelSpec& spec) {
  ObjectReader object(value, std::move(path));
  BotRecord bot;
  bot.id = object.required<std::string>("id");
  bot.name = object.required<std::string>("name");
  bot.channel = object.required<std::string>("channel");
  bot.enabled = object.required<bool>("enabled");
  bot.reply_granularity = object.value_or<std::string>("reply_granularity", default_granularity());
  bot.workspace_scope = object.value_or<std::string>("workspace_scope", default_scope());
  bot.working_dirs = object.value_or<std::vector<std::string>>("working_dirs", {});
  if (!spec.id_key.empty()) bot.credential_id = object.value_or<std::string>(spec.id_key, "");
  if (!spec.secret_key.empty()) {
    bot.secret = object.value_or<std::string>(spec.secret_key, "");
    // The default name stands in only for an absent key. A stored empty name stays empty here and
    // is replaced by the default when `resolve_secret` looks it up.
    bot.secret_env =
        object.value_or<std::string>(spec.secret_env_key, std::string(spec.default_env));
  }
  if (spec.has_domain) bot.domain = object.value_or<std::uint8_t>("domain", 0);
  if (spec.has_auth) {
    // Falling back to null makes an absent `auth` and an explicit null the same: no binding. After
    // an earlier failure the nested object is skipped, and that failure is returned below.
    const Json auth = object.value_or<Json>("auth", nullptr);
    if (object.ok() && !auth.is_null()) {
      ObjectReader auth_object(auth, vintrel::json::member_path(object.path(), "auth"));
      Auth read = read_auth(auth_object);
      // The nested reader keeps its own failures, which the outer `object.ok()` test would not
      // see.
      if (!auth_object.ok()) return Err(auth_object.status().error().message);
      bot.auth = std::move(read);
    }
  }
  bot.allowed_senders = object.value_or<std::vector<std::string>>("allowed_senders", {});
  bot.owner_code = object.value_or<std::string>("owner_code", "");
  if (!object.ok()) return Err(object.status().error().message);
  return bot;
}

// Writes a key even when its value is empty, so that reading back does not bring in a default: a
// cleared `secret_env` is stored as an empty text, not left out.
Json record_json(const BotRecord& bot, const ChannelSpec& spec) {
  Json out = Json::object();
  out["id"] = bot.id;
  out["name"] = bot.name;
  out["channel"] = bot.channel;
  out["enabled"] = bot.enabled;
  out["reply_granularity"] = bot.reply_granularity;
  out["workspace_scope"] = bot.workspace_scope;
  out["working_dirs"] = bot.working_dirs;
  if (!spec.id_key.empty()) out[std::string(spec.id_key)] = bot.credential_id;
  if (!spec.secret_key.empty()) {
    out[std::string(spec.secret_key)] = bot.secret;
    out[std::string(spec.secret_env_key)] = bot.secret_env;
  }
  if (spec.has_domain) out["domain"] = bot.domain;
  if (spec.has_auth) {
    if (bot.auth) {
      Json auth = Json::object();
      auth["botToken"] = bot.auth->bot_token;
      auth["baseUrl"] = bot.auth->base_url;
      out["auth"] = std::move(auth);
    } else {
      out["auth"] = nullptr;
    }
  }
  out["allowed_senders"] = bot.allowed_senders;
  out["owner_code"] = bot.owner_code;
  return out;
}

}  // namespace

std::string default_granularity() {
  return "standard";
}
std::string default_scope() {
  return "all";
}
std::string default_secret_env(Channel channel) {
  return std::string(channel_spec(channel).default_env);
}

std::string new_bot_id() {
  uuid_t bytes;
  ::uuid_generate_random(bytes);
  // 32 hexadecimal digits and 4 hyphens make 36 characters; the 37th holds the terminating zero,
  // which the returned string leaves out.
  std::array<char, 37> text{};
  ::uuid_unparse_lower(bytes, text.data());
  return std::string(text.data(), 36);
}

std::string new_owner_code() {
  static_assert(kOwnerCodeAlphabet.size() == 32, "each random byte picks one of 32 characters");
  std::array<unsigned char, kOwnerCodeLength> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::abort();  // no secure random source: a guessable code would let anyone own the bot
  }
  std::string code;
  // 256 is 8 times 32, so every character is hit by exactly 8 byte values and none is favoured.
  // Byte 70 gives 70 % 32 = 6, the letter G. An alphabet of another size would need another
  // divisor.
  for (unsigned char byte : bytes) code.push_back(kOwnerCodeAlphabet[byte % 32]);
  return code;
}

// Credentials and `auth` stay empty. A channel without an id key can still count as configured at
// once, when its default variable was taken at start-up.
BotRecord new_default(Channel channel) {
  const ChannelSpec& spec = channel_spec(channel);
  BotRecord bot;
  bot.id = new_bot_id();
  bot.name = std::string(kNewBotName);
  bot.channel = std::string(spec.word);
  bot.enabled = true;
  bot.reply_granularity = default_granularity();
  bot.workspace_scope = default_scope();
  bot.secret_env = std::string(spec.default_env);
  bot.owner_code = new_owner_code();
  return bot;
}

vintrel::Result<std::vector<BotRecord>, std::string> parse_bots_file(std::string_view text,
                                                                     Channel channel) {
  VINTREL_TRY(Json doc, parse_object(text));
  std::vector<BotRecord> bots;
  const auto list = doc.find("bots");
  // An object without "bots" is a valid empty list, while "bots" set to null is an error, since
  // null is not an array.
  if (list == doc.end()) return bots;
  if (!list->is_array()) {
    return Err(vintrel::json::invalid_type("$.bots", "an array", *list).message);
  }
  const ChannelSpec& spec = channel_spec(channel);
  for (std::size_t i = 0; i < list->size(); ++i) {
    VINTREL_TRY(BotRecord bot,
                read_record((*list)[i], vintrel::json::element_path("$.bots", i), spec));
    bots.push_back(std::move(bot));
  }
  return bots;
}

std::string bots_file_text(const std::vector<BotRecord>& bots, Channel channel) {
  const ChannelSpec& spec = channel_spec(channel);
  Json list = Json::array();
  for (const BotRecord& bot : bots) list.push_back(record_json(bot, spec));
  Json doc = Json::object();
  doc["bots"] = std::move(list);
  return vintrel::json::dump_pretty(doc);
}

// Both keys must be present, but blank values pass; the store's migration sorts those out.
vintrel::Result<Auth, std::string> parse_legacy_auth(std::string_view text) {
  VINTREL_TRY(Json doc, parse_object(text));
  ObjectReader object(doc, "$");
  Auth auth = read_auth(object);
  if (!object.ok()) return Err(object.status().error().message);
  return auth;
}

vintrel::Result<std::optional<std::string>, std::string>
parse_legacy_working_dir(std::string_view text) {
  VINTREL_TRY(Json doc, parse_object(text));
  ObjectReader object(doc, "$");
  // Success holding no value means that no folder was set, which callers can tell apart from the
  // error for a malformed text.
  std::optional<std::string> dir = object.optional<std::string>("working_dir");
  if (!object.ok()) return Err(object.status().error().message);
  return dir;
}

std::optional<std::string> resolve_secret(const BotRecord& bot, Channel channel) {
  const ChannelSpec& spec = channel_spec(channel);
  if (spec.secret_key.empty()) return std::nullopt;
  // A stored secret wins over the variable. With a secret of two spaces and `secret_env` " MY_VAR
  // ", the lookup below uses "MY_VAR".
  const std::string_view stored = vintrel::utf8::trim(bot.secret);
  if (!stored.empty()) return std::string(stored);
  std::string name(vintrel::utf8::trim(bot.secret_env));
  if (name.empty()) name = std::string(spec.default_env);
  // Start-up took the variable out of the environment (`take_process_secrets`, with the names of
  // `store::secret_variables`): read there, never again from the environment.
  std::optional<std::string> value = vintrel::capabilities::process_secret(name);
  if (!value || !vintrel::utf8::is_valid(*value) || blank(*value)) return std::nullopt;
  return value;
}

// Whether the bot is enabled plays no part here.
bool configured(const BotRecord& bot, Channel channel) {
  const ChannelSpec& spec = channel_spec(channel);
  if (spec.secret_key.empty()) return false;
  if (!spec.id_key.empty() && blank(bot.credential_id)) return false;
  return resolve_secret(bot, channel).has_value();
}

bool sender_allowed(const BotRecord& bot, std::string_view sender) {
  // Tested before the list because a bots file may itself hold an empty entry, which would
  // otherwise match a message without a sender.
  if (sender.empty()) return false;
  return std::find(bot.allowed_senders.begin(), bot.allowed_senders.end(), sender) !=
         bot.allowed_senders.end();
}

bool claim_owner(BotRecord& bot, std::string_view message, std::string_view sender) {
  // Without the first test a blank message would equal an empty code and bind its sender. Without
  // the second the code would be spent on nobody, as `allow_sender` ignores a blank sender.
  if (bot.owner_code.empty() || blank(sender)) return false;
  if (!vintrel::text::ascii_iequals(vintrel::utf8::trim(message), bot.owner_code)) return false;
  allow_sender(bot, sender);
  bot.owner_code.clear();
  return true;
}

// The sender is kept as given, spaces included, because `sender_allowed` compares exactly; a
// caller holding typed text trims it first.
void allow_sender(BotRecord& bot, std::string_view sender) {
  if (blank(sender) || sender_allowed(bot, sender)) return;
  bot.allowed_senders.emplace_back(sender);
}

void ensure_owner_code(BotRecord& bot) {
  // A pending code is kept, so one the owner has already been shown goes on working.
  if (bot.allowed_senders.empty() && bot.owner_code.empty()) bot.owner_code = new_owner_code();
}

}  // namespace kelvane::bot
