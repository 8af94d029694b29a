/*
 * Validates capability ids, keeps the capability state file and checks that paths stay inside a
 * root. Every load goes through `load_at`, which treats an absent file as an empty record and a
 * damaged one as an error. The upsert and remove functions hold `caps_write_lock` across load,
 * edit and save, while the plain load and save functions take no lock themselves. A caller that
 * already holds the lock must therefore use the plain pair, since the mutex is not recursive.
 */
#include "engine/capabilities/plugins/capability_state.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "engine/capabilities/confined_path.h"
#include "engine/capabilities/digest.h"
#include "engine/capabilities/plugins/records.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace vintrel::json {

// Every key is required, so the struct's initial values never fill a gap: an entry without
// "enabled" is an error, not an enabled entry.
template <>
struct Decoder<plugins::InstalledCapabilityEntry> {
  static Result<plugins::InstalledCapabilityEntry, JsonError> decode(const Json& value,
                                                                     std::string_view path) {
    ObjectReader object(value, std::string(path));
    plugins::InstalledCapabilityEntry entry;
    entry.capability_id = object.required<std::string>("capability_id");
    entry.provider_marketplace = object.required<std::string>("provider_marketplace");
    entry.provider_plugin = object.required<std::string>("provider_plugin");
    entry.enabled = object.required<bool>("enabled");
    entry.resolved_plugin_version = object.required<std::string>("resolved_plugin_version");
    entry.descriptor_hash = object.required<std::string>("descriptor_hash");
    entry.added_at = object.required<std::uint64_t>("added_at");
    return object.finish(std::move(entry));
  }
};

}  // namespace vintrel::json

namespace vintrel::plugins {
namespace {

using json::Json;
using json::JsonError;

constexpr std::size_t kMaxSegmentChars = 64;
// 32 of the digest's 64 hexadecimal digits, which is 128 bits.
constexpr std::size_t kDescriptorHashChars = 32;

// Only ASCII passes, so the byte count is also the character count. "a-" is valid; "-a", "A" and
// ".." are not, which also keeps a segment from acting as a parent folder step in a path.
bool valid_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > kMaxSegmentChars || segment.front() == '-') return false;
  for (const char c : segment) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<InstalledCapabilitiesFile, JsonError> decode_file(const Json& document) {
  json::ObjectReader object(document, "$");
  InstalledCapabilitiesFile file;
  file.version = object.required<std::uint32_t>("version");
  // Taken as raw JSON so that each member can be decoded under its own path, which puts the
  // offending id in the error. Without the key the map is simply empty.
  const Json members = object.value_or<Json>("capabilities", Json::object());
  // The reader's status comes first, so a fault in "version" is reported before any look at the
  // members.
  VINTREL_TRY_VOID(object.status());
  if (!members.is_object()) return Err(json::invalid_type("$.capabilities", "a map", members));
  for (const auto& [id, member] : members.items()) {
    VINTREL_TRY(
        InstalledCapabilityEntry entry,
        json::decode<InstalledCapabilityEntry>(member, json::member_path("$.capabilities", id)));
    file.capabilities.insert_or_assign(id, std::move(entry));
  }
  return file;
}

Result<InstalledCapabilitiesFile, std::string> load_at(const std::filesystem::path& path) {
  auto text = read_text_if_present(path);
  if (!text) return Err("读取 installed_capabilities.json 失败：" + text.error());
  // The read has three outcomes: failed, handled above; no file, which is an empty record; and
  // text, which goes on to the parser.
  if (!*text) return InstalledCapabilitiesFile{};
  // The lambda gives the parsing steps one exit: the TRY macro returns from the lambda, not from
  // `load_at`, and the user's message is wrapped around the error once below.
  auto file = [&]() -> Result<InstalledCapabilitiesFile, JsonError> {
    VINTREL_TRY(ParsedDocument parsed, parse_document(**text));
    // Repeats must be looked up in the parser's record before decoding, because the parsed object
    // holds one value per key and `decode_file` could not notice them.
    if (auto refused = refused_map_repeat(parsed, "capabilities")) return Err(*refused);
    return decode_file(*parsed.document);
  }();
  if (!file) {
    return Err("installed_capabilities.json 损坏（不静默清空以保用户意图）：" +
               file.error().message);
  }
  return std::move(file).value();
}

Json to_json(const InstalledCapabilitiesFile& file) {
  // An explicit object, so that an empty map is written as {} and not as null. The entries follow
  // in id order, as the map iterates.
  Json capabilities = Json::object();
  for (const auto& [id, entry] : file.capabilities) {
    capabilities[id] = Json{{"capability_id", entry.capability_id},
                            {"provider_marketplace", entry.provider_marketplace},
                            {"provider_plugin", entry.provider_plugin},
                            {"enabled", entry.enabled},
                            {"resolved_plugin_version", entry.resolved_plugin_version},
                            {"descriptor_hash", entry.descriptor_hash},
                            {"added_at", entry.added_at}};
  }
  return Json{{"version", file.version}, {"capabilities", std::move(capabilities)}};
}

// The path as a double-quoted literal with backslash escapes.
std::string quoted(const std::filesystem::path& path) {
  return text::quote_literal(shown_path(path));
}

}  // namespace

// Cuts one segment off the front per round. For "official/code-review/review" the slashes are
// found at 8 and then at 11, and the last round takes the rest.
std::optional<CapabilityId> parse_capability_id(std::string_view id) {
  std::array<std::string_view, 3> segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t slash = id.find('/');
    const bool last = i + 1 == segments.size();
    // The first two rounds must find a slash and the last must not. "a/b" fails in round two for
    // want of a slash, "a/b/c/d" in round three for having one.
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    segments[i] = id.substr(0, slash);
    if (!valid_segment(segments[i])) return std::nullopt;
    id = last ? std::string_view{} : id.substr(slash + 1);
  }
  // The segments are views into the caller's text, so they are copied to let the result outlive
  // it.
  return CapabilityId{std::string(segments[0]), std::string(segments[1]), std::string(segments[2])};
}

std::string_view readiness_name(CapabilityReadiness readiness) {
  switch (readiness) {
  case CapabilityReadiness::Ready: return "ready";
  case CapabilityReadiness::ProviderMissing: return "provider_missing";
  case CapabilityReadiness::ProviderDisabled: return "provider_disabled";
  case CapabilityReadiness::DependencyUnready: return "dependency_unready";
  case CapabilityReadiness::SelfDisabled: return "self_disabled";
  }
  // Reached only by a value outside the five enumerators.
  return "ready";
}

std::optional<std::filesystem::path> installed_capabilities_path() {
  const auto home = plugin_home();
  if (!home) return std::nullopt;
  return *home / "installed_capabilities.json";
}

std::mutex& caps_write_lock() {
  // A function-local static is initialised once even when threads race for it, so all callers
  // share one mutex. It orders threads of this process only.
  static std::mutex lock;
  return lock;
}

Result<InstalledCapabilitiesFile, std::string> load_installed_capabilities_file() {
  const auto path = installed_capabilities_path();
  // Without a plugin home reading gives an empty record, but saving is an error, so an upsert then
  // fails at its save step.
  if (!path) return InstalledCapabilitiesFile{};
  return load_at(*path);
}

Result<void, std::string> save_installed_capabilities_file(const InstalledCapabilitiesFile& file) {
  const auto path = installed_capabilities_path();
  if (!path) return Err(std::string("plugins root 不可用"));
  // The callback tells whether the file now on disk is readable. Upsert and remove stop at their
  // load when it is not, so only a direct call to this function can meet an unreadable file here.
  auto written =
      state::replace_state_file(*path, json::dump_pretty(to_json(file)),
                                [](const auto& existing) { return !!load_at(existing); });
  if (!written) return Err(written.error().message());
  return {};
}

Result<InstalledCapabilitiesFile, std::string>
upsert_capability_entry(const InstalledCapabilityEntry& entry) {
  // Taken before the load and held until return. Otherwise two concurrent additions could start
  // from the same file, and the later save would drop the earlier entry.
  const std::lock_guard lock(caps_write_lock());
  // A failed load returns here, before anything is written, so a damaged file stays as it is.
  VINTREL_TRY(InstalledCapabilitiesFile file, load_installed_capabilities_file());
  // Replaces the whole entry, `enabled` and `added_at` included; a caller that wants to keep old
  // values must copy them into `entry` first.
  file.capabilities.insert_or_assign(entry.capability_id, entry);
  VINTREL_TRY_VOID(save_installed_capabilities_file(file));
  return file;
}

Result<RemovedCapability, std::string> remove_capability_entry(std::string_view capability_id) {
  const std::lock_guard lock(caps_write_lock());
  VINTREL_TRY(InstalledCapabilitiesFile file, load_installed_capabilities_file());
  // The map's comparator takes std::string only, hence the conversion. `erase` returns 0 or 1, and
  // 0 is not an error.
  const bool existed = file.capabilities.erase(std::string(capability_id)) > 0;
  VINTREL_TRY_VOID(save_installed_capabilities_file(file));
  return RemovedCapability{std::move(file), existed};
}

// Sorting first makes key order irrelevant: {"b":1,"a":2} and {"a":2,"b":1} both hash as
// {"a":2,"b":1}. Any change to the dump form or the cut length makes hashes already stored in the
// state file differ for unchanged definitions.
std::string json_value_hash(const Json& value) {
  return capabilities::sha256_hex(json::dump(json::with_sorted_keys(value)))
      .substr(0, kDescriptorHashChars);
}

Result<void, std::string> ensure_within_root(const std::filesystem::path& root,
                                             const std::filesystem::path& candidate) {
  if (capabilities::confined_path::resolves_within(root, candidate)) return {};
  return Err("路径越界：" + quoted(candidate) + " 不在 " + quoted(root) + " 下");
}

Result<std::filesystem::path, std::string> confine_to_root(const std::filesystem::path& root,
                                                           std::string_view relative) {
  const std::filesystem::path path(relative);
  // Must come before the join, because `root / path` with an absolute right side drops the root
  // altogether.
  if (path.is_absolute()) {
    return Err("absolute path " + quoted(path) + " is not allowed: paths are relative to " +
               quoted(root));
  }
  std::filesystem::path candidate = root / path;
  VINTREL_TRY_VOID(ensure_within_root(root, candidate));
  // The join is returned as built, not in resolved form: root "/p" with "a/../b" gives
  // "/p/a/../b".
  return candidate;
}

}  // namespace vintrel::plugins
