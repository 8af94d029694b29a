/*
 * Keeps the user's command approval rules in a JSON file and reads the history of past approvals
 * from the telemetry database. Rules pass through `sanitize` both after decoding in `load` and
 * before writing in `save`, so the two apply the same normalisation, bans and removal of
 * duplicates. `load` has no error result and falls back to the defaults, whereas `save` and
 * `approval_history` return the error text. The decoders at the end check the file's shape, and
 * the `to_json` functions write the same keys.
 */
#include "app/permission_rules/permission_rules.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <sstream>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/kernel_host/telemetry/database.h"
#include "app/sqlite/sqlite.h"
#include "engine/capabilities/fs.h"
#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace kelvane::permission_rules {
namespace {

using vintrel::Err;
using vintrel::json::Json;

// `history_row` reads these columns by position, so a change to their order or number has to be
// made in both places. The highest id comes first, so the limit keeps the latest inserted rows.
constexpr sqlite::Sql kHistoryQuery =
    "SELECT session_id, tool, command_name, state, resolved_by, wait_ms, ts\n"
    "             FROM approval_audit ORDER BY id DESC LIMIT ?1";

// Compares exactly, including case, which is why the callers lower the word first.
bool is_one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The result holds views, not copies, so the string behind `text` must stay alive while the words
// are used.
std::vector<std::string_view> words_of(std::string_view text) {
  return vintrel::tools::bash::white_space_words(text);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, not on `in`, so it comes back as an empty string;
  // `load` then fails to parse that and uses the defaults.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Turns the current row into an item, stopping at the first column that cannot be read. The
// optional getters mark the columns that may hold NULL.
Result<ApprovalHistoryItem, sqlite::Error> history_row(const sqlite::Statement& row) {
  ApprovalHistoryItem item;
  VINTREL_TRY(auto session_id, row.text_at(0));
  item.session_id = std::move(session_id);
  VINTREL_TRY(auto tool, row.optional_text_at(1));
  item.tool = std::move(tool);
  VINTREL_TRY(auto command_name, row.optional_text_at(2));
  item.command_name = std::move(command_name);
  VINTREL_TRY(auto state, row.text_at(3));
  item.state = std::move(state);
  VINTREL_TRY(auto resolved_by, row.optional_text_at(4));
  item.resolved_by = std::move(resolved_by);
  VINTREL_TRY(auto wait_ms, row.optional_int_at(5));
  item.wait_ms = std::move(wait_ms);
  VINTREL_TRY(auto ts, row.int_at(6));
  item.ts = std::move(ts);
  return item;
}

Result<std::vector<ApprovalHistoryItem>, sqlite::Error> query_history(sqlite::Connection& db,
                                                                      std::uint32_t limit) {
  VINTREL_TRY(sqlite::Statement query, db.prepare(kHistoryQuery));
  // SQLite numbers parameters from 1, but result columns from 0 as in `history_row`.
  VINTREL_TRY_VOID(query.bind_int(1, limit));
  std::vector<ApprovalHistoryItem> items;
  while (true) {
    VINTREL_TRY(const bool more, query.step());
    if (!more) break;
    // One unreadable row fails the whole query, so a caller does not mistake a partial list for
    // the full history.
    VINTREL_TRY(ApprovalHistoryItem item, history_row(query));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

PermissionRules PermissionRules::defaults() {
  PermissionRules rules;
  rules.safe_commands.assign(std::begin(kDefaultSafeCommands), std::end(kDefaultSafeCommands));
  return rules;
}

Json to_json(const PrefixRule& rule) {
  return Json{{"prefix", rule.prefix}, {"created_at", rule.created_at}};
}

Json to_json(const PermissionRules& rules) {
  Json prefixes = Json::array();
  for (const PrefixRule& rule : rules.prefix_rules) prefixes.push_back(to_json(rule));
  return Json{{"safe_commands_enabled", rules.safe_commands_enabled},
              {"safe_commands", rules.safe_commands},
              {"prefix_rules", std::move(prefixes)}};
}

Json to_json(const ApprovalHistoryItem& item) {
  using vintrel::json::or_null;
  return Json{{"session_id", item.session_id},
              {"tool", or_null(item.tool)},
              {"command_name", or_null(item.command_name)},
              {"state", item.state},
              {"resolved_by", or_null(item.resolved_by)},
              {"wait_ms", or_null(item.wait_ms)},
              {"ts", item.ts}};
}

std::filesystem::path permission_rules_path() {
  return app_home::app_data_dir() / kFileName;
}

// Brings a rule into the one form that the checks and the duplicate test compare: "  Git   LOG "
// becomes "git log". Arguments are lowered along with the program, and text of white space alone
// gives an empty string, which `sanitize` drops.
std::string normalize_rule(std::string_view text) {
  std::string normalized;
  for (std::string_view word : words_of(text)) {
    if (!normalized.empty()) normalized.push_back(' ');
    normalized.append(word);
  }
  return vintrel::text::ascii_lower(normalized);
}

bool is_forbidden_rule_command(std::string_view normalized) {
  const std::vector<std::string_view> words = words_of(normalized);
  if (words.empty()) return false;
  std::string_view program = words.front();
  // The directory is cut off so that a full path is judged like the bare name. "/sbin/mkfs.ext4
  // disk" gives "mkfs.ext4", which the prefix test below catches without the list naming each file
  // system.
  if (const std::size_t slash = program.rfind('/'); slash != std::string_view::npos) {
    program.remove_prefix(slash + 1);
  }
  const std::string lower = vintrel::text::ascii_lower(program);
  return is_one_of(lower, kForbiddenPrograms) || lower.starts_with("mkfs.");
}

// Recognises an interpreter that runs a named script file, the one case where `sanitize` keeps a
// prefix rule for a forbidden program. The first word is compared whole, without cutting off a
// directory, so an interpreter given by its path does not qualify.
bool is_interpreter_script_rule(std::string_view normalized) {
  const std::vector<std::string_view> words = words_of(normalized);
  if (words.size() < 2) return false;
  if (!is_one_of(vintrel::text::ascii_lower(words[0]), kInterpreters)) return false;
  // An option in second place may make the interpreter run code given on the command line, such as
  // "-c", so no particular script is pinned down.
  if (words[1].starts_with('-')) return false;
  const std::string script = vintrel::text::ascii_lower(words[1]);
  return std::any_of(std::begin(kScriptExtensions), std::end(kScriptExtensions),
                     [&](std::string_view extension) {
                       // The name must be longer than the extension: a word that is nothing but an
                       // extension is no script.
                       return script.size() > extension.size() && script.ends_with(extension);
                     });
}

PermissionRules sanitize(const PermissionRules& rules) {
  PermissionRules clean;
  clean.safe_commands_enabled = rules.safe_commands_enabled;
  std::set<std::string, std::less<>> kept_commands;
  for (const std::string& command : rules.safe_commands) {
    std::string normalized = normalize_rule(command);
    // Safe commands get no exception for interpreter scripts; that one applies to the prefix rules
    // below.
    if (normalized.empty() || is_forbidden_rule_command(normalized)) continue;
    // The first occurrence wins and the order is kept: "Git  log" followed by "git log" leaves one
    // entry in the first one's place. The set stores a copy, so the string can still be moved into
    // the result.
    if (!kept_commands.insert(normalized).second) continue;
    clean.safe_commands.push_back(std::move(normalized));
  }
  std::set<std::string, std::less<>> kept_prefixes;
  for (const PrefixRule& rule : rules.prefix_rules) {
    std::string normalized = normalize_rule(rule.prefix);
    if (normalized.empty()) continue;
    if (is_forbidden_rule_command(normalized) && !is_interpreter_script_rule(normalized)) continue;
    // Among equal prefixes the first rule stays, and with it its `created_at`.
    if (!kept_prefixes.insert(normalized).second) continue;
    clean.prefix_rules.push_back({std::move(normalized), rule.created_at});
  }
  return clean;
}

PermissionRules load() {
  const std::optional<std::string> text = read_text(permission_rules_path());
  if (!text) return PermissionRules::defaults();
  auto parsed = vintrel::json::parse_strict(*text);
  if (!parsed) return PermissionRules::defaults();
  auto rules = vintrel::json::decode<PermissionRules>(*parsed, "$");
  if (!rules) return PermissionRules::defaults();
  // The file may have been edited by hand, so its rules go through the same filter as those being
  // saved.
  return sanitize(*rules);
}

Result<PermissionRules, std::string> save(const PermissionRules& rules) {
  // The cleaned rules are what is written and also what is returned, so the caller can show what
  // was stored and not what was entered.
  PermissionRules clean = sanitize(rules);
  // Written whole beside the old file and renamed over it: a crash or a full disk leaves the old
  // rules, never a truncated file that the next load would throw away for the defaults.
  auto written = vintrel::capabilities::fs::atomic_replace(
      permission_rules_path(), to_json(clean).dump(2), {.mode = kFileMode});
  if (!written) return Err(written.error().message());
  return clean;
}

Result<std::vector<ApprovalHistoryItem>, std::string> approval_history(std::uint32_t limit) {
  // A limit of 0 becomes 1, and anything above `kMaxHistoryRows` becomes that maximum, so one call
  // cannot load the whole table.
  const std::uint32_t clamped = std::clamp<std::uint32_t>(limit, 1, kMaxHistoryRows);
  auto db = telemetry::open_telemetry_db();
  if (!db) return Err(std::move(db).error().message);
  auto items = query_history(*db, clamped);
  if (!items) return Err(std::move(items).error().message);
  return std::move(items).value();
}

}  // namespace kelvane::permission_rules

namespace vintrel::json {

using kelvane::permission_rules::PermissionRules;
using kelvane::permission_rules::PrefixRule;

Result<PrefixRule, JsonError> Decoder<PrefixRule>::decode(const Json& value,
                                                          std::string_view path) {
  if (!value.is_object()) return Err(invalid_type(path, "an object", value));
  ObjectReader reader(value, std::string(path));
  PrefixRule rule;
  rule.prefix = reader.required<std::string>("prefix");
  rule.created_at = reader.required<std::uint64_t>("created_at");
  // `finish` gives either the rule or the failure met by the reads above, so both members are
  // required for a rule to decode.
  return reader.finish(std::move(rule));
}

Result<PermissionRules, JsonError> Decoder<PermissionRules>::decode(const Json& value,
                                                                    std::string_view path) {
  if (!value.is_object()) return Err(invalid_type(path, "an object", value));
  ObjectReader reader(value, std::string(path));
  PermissionRules defaults = PermissionRules::defaults();
  PermissionRules rules;
  rules.safe_commands_enabled = reader.value_or<bool>("safe_commands_enabled", true);
  // A missing key brings in the default commands, while an empty array stays empty, so a user who
  // removed every safe command does not get them back at the next load.
  rules.safe_commands =
      reader.value_or<std::vector<std::string>>("safe_commands", std::move(defaults.safe_commands));
  rules.prefix_rules = reader.value_or<std::vector<PrefixRule>>("prefix_rules", {});
  return reader.finish(std::move(rules));
}

}  // namespace vintrel::json
