/*
 * Builds the summary of one session by sending a normalised tool id to the collector for that
 * source, then stamping on the fields common to all sources. File sources are read as JSONL wires,
 * with separate passes for statistics, metadata and, except for Kimi Code, the last prompt;
 * database sources take a session row or record and count its messages. The order is fixed:
 * normalise the id, check the path against the home folder, collect, stamp. Collectors leave
 * session id, tool, vendor and generation time empty, so calling one directly gives an inventory
 * without them.
 */
#include "app/session_handoff/source_inventory.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/session_handoff/database_sources.h"
#include "app/session_handoff/json_lines.h"
#include "app/session_handoff/side_files.h"
#include "app/session_handoff/source_roots.h"
#include "app/session_handoff/source_text.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

namespace fs = std::filesystem;
using vintrel::text::fill_text;

// Keyed by normalised ids, so aliases do not belong here. The array size is written out and has to
// grow with a new row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kVendors = {{
    {"claude", "anthropic"},
    {"ruroz", "openai"},
    {"kimi-code", "kimi"},
    {"zcode", "zcode"},
    {"kelvane", "kelvane"},
    {"vintrel", "vintrel"},
}};

// SUM over no rows is NULL, which COALESCE turns into 0; a session without messages therefore
// gives one row holding 0 and 0.
constexpr sqlite::Sql kZcodeWireSize =
    "SELECT COUNT(*), COALESCE(SUM(LENGTH(data)), 0) FROM message WHERE session_id = ?1";

// The error_code overload keeps this from throwing on filesystem errors: a missing path, a folder
// or a failed lookup all give false.
bool is_existing_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The first 500 characters of the trimmed text, when it is not blank.
std::optional<std::string> prompt_candidate(std::string_view text) {
  const std::string_view trimmed = vintrel::utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(vintrel::utf8::take_chars(trimmed, kLastPromptChars));
}

// The last user prompt of a wire: `prompt_of` gives a line's prompt text, or none for a line
// that is not the user's.
template <class PromptOf>
Result<std::optional<std::string>, std::string> last_prompt_in(const fs::path& wire,
                                                               PromptOf prompt_of) {
  // Walks the whole wire, unlike the head scans for metadata, since the last prompt may be on the
  // final line. `last` is the running result carried from line to line.
  return for_each_json_line(wire, std::optional<std::string>(),
                            [&](const json::Json& line, std::optional<std::string>& last) {
                              std::optional<std::string> text = prompt_of(line);
                              if (!text) return;
                              // A blank prompt gives no candidate and leaves the earlier one: "fix
                              // it" followed by "  " ends as "fix it".
                              if (auto candidate = prompt_candidate(*text)) {
                                last = std::move(candidate);
                              }
                            });
}

// The last user prompt among message values.
std::optional<std::string> last_prompt_of(const std::vector<json::Box>& messages) {
  std::optional<std::string> last;
  for (const json::Box& message : messages) {
    // An absent role compares unequal to "user", so messages without one are skipped here.
    if (message_role(*message) != "user") continue;
    if (auto candidate = prompt_candidate(message_text(*message))) last = std::move(candidate);
  }
  return last;
}

std::map<std::string, std::uint64_t> message_event_counts(const std::vector<json::Box>& messages) {
  std::map<std::string, std::uint64_t> counts;
  for (const json::Box& message : messages) {
    // Two user messages and one without a role give "message.user" 2 and "message.unknown" 1; a
    // new key starts at zero.
    ++counts["message." + message_role(*message).value_or("unknown")];
  }
  return counts;
}

// Returns the error when the statistics cannot be read, and the collectors pass it on, so one such
// wire fails the whole inventory instead of being dropped.
Result<SubagentWire, std::string> subagent_wire(std::string name, const fs::path& wire) {
  VINTREL_TRY(WireStats stats, read_wire_stats(wire));
  return SubagentWire{std::move(name), stats.lines, stats.bytes};
}

void order_and_cut(std::vector<SubagentWire>& found, SourceInventory& inventory) {
  // Largest first; equal sizes fall back to the name, so the order and the cut do not depend on
  // how the folder was listed.
  std::sort(found.begin(), found.end(), [](const SubagentWire& a, const SubagentWire& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });
  // Taken before the cut: with 8 wires found the total says 8 while the list keeps the 5 largest.
  // `found` is moved from afterwards.
  inventory.subagent_total = found.size();
  if (found.size() > kMaxSubagentWires) found.resize(kMaxSubagentWires);
  inventory.subagents = std::move(found);
}

std::string id_mismatch(std::string_view path_id, std::string_view session_id) {
  return fill_text("source_ref mismatch:source path session is {},session_id is {}",
                   {path_id, session_id});
}

}  // namespace

std::optional<std::string> tool_vendor(std::string_view tool) {
  const auto id = normalize_source_id(tool);
  if (!id) return std::nullopt;
  for (const auto& [name, vendor] : kVendors) {
    if (name == *id) return std::string(vendor);
  }
  return std::nullopt;
}

// Only composes the path; whether the file exists is left to the caller.
Result<fs::path, std::string> main_wire_path(std::string_view tool, std::string_view source_path) {
  const auto id = normalize_source_id(tool);
  if (!id) return Err(unsupported_tool_error(tool));
  if (*id == "kimi-code") return fs::path(source_path) / "agents" / "main" / "wire.jsonl";
  return fs::path(source_path);
}

std::string subagent_name(const fs::path& subagents_dir, const fs::path& file) {
  const fs::path relative = file.lexically_relative(subagents_dir);
  // "x/a.jsonl" below the folder becomes "x/a", which tells apart equal file names in different
  // subfolders. A result starting with ".." lies outside the folder, and an empty one means no
  // relative path exists; both fall back to the bare stem. Emptiness has to be tested before
  // `begin()` is read.
  if (!relative.empty() && *relative.begin() != "..") {
    fs::path without_extension = relative;
    without_extension.replace_extension();
    return path_text(without_extension);
  }
  return utf8_stem(file).value_or("subagent");
}

Result<SourceInventory, std::string> collect_claude_inventory(std::string_view source_path) {
  const fs::path file(source_path);
  if (!is_existing_file(file)) {
    return Err(fill_text("Claude Code session file not found:{}", {file.string()}));
  }
  SourceInventory inventory;
  VINTREL_TRY(inventory.main_wire, read_wire_stats(file));
  WireMeta meta = read_claude_meta(file);
  // The mark is known only from the head scan, so the refusal comes after it. It keeps a
  // subagent's wire from being summarised as a main session.
  if (meta.subagent) {
    return Err(
        std::string("Claude Code sidechain sessions are not supported as main handoff source"));
  }
  inventory.state = std::move(meta.state);
  VINTREL_TRY(std::optional<std::string> prompt,
              last_prompt_in(file, [](const json::Json& line) -> std::optional<std::string> {
                if (!is_claude_role(line, "user")) return std::nullopt;
                return claude_line_text(line);
              }));
  // Replaces the value only when the full pass found a prompt; otherwise the "lastPrompt" from the
  // head scan stays as the fallback.
  if (prompt) inventory.state.last_prompt = std::move(prompt);

  std::vector<SubagentWire> found;
  const fs::path folder = file.parent_path();
  const fs::path subagents_dir = folder / "subagents";
  std::vector<fs::path> subagent_files;
  collect_jsonl_files(subagents_dir, subagent_files);
  for (const fs::path& wire : subagent_files) {
    // Skips entries that are not regular files, or no longer exist, before `subagent_wire` could
    // turn them into an error for the whole inventory.
    if (!is_existing_file(wire)) continue;
    VINTREL_TRY(SubagentWire subagent, subagent_wire(subagent_name(subagents_dir, wire), wire));
    found.push_back(std::move(subagent));
  }
  // Sidechain wires may also lie beside the main file, where only their content tells them from
  // other main sessions.
  for (const fs::directory_entry& entry : list_folder(folder)) {
    const fs::path& other = entry.path();
    // Compares the normalised text of the paths, so "p/./s.jsonl" and "p/s.jsonl" count as the
    // same file without touching the disk.
    if (other.lexically_normal() == file.lexically_normal()) continue;
    std::error_code error;
    if (!entry.is_regular_file(error) || other.extension() != ".jsonl") continue;
    // This opens the file and scans its head, so it comes after the cheaper tests on path and
    // extension.
    if (!read_claude_meta(other).subagent) continue;
    VINTREL_TRY(SubagentWire subagent,
                subagent_wire(utf8_stem(other).value_or("sidechain"), other));
    found.push_back(std::move(subagent));
  }
  // Wires from both places are ranked together, so the limit applies to their sum and not to each
  // place.
  order_and_cut(found, inventory);
  return inventory;
}

Result<SourceInventory, std::string> collect_ruroz_inventory(std::string_view source_path) {
  const fs::path file(source_path);
  if (!is_existing_file(file)) {
    return Err(fill_text("Ruroz rollout 文件不存在：{}", {file.string()}));
  }
  SourceInventory inventory;
  VINTREL_TRY(inventory.main_wire, read_wire_stats(file));
  // `read_ruroz_meta` never sets the last prompt, so the assignment below loses nothing when no
  // user message is found.
  inventory.state = read_ruroz_meta(file).state;
  VINTREL_TRY(inventory.state.last_prompt,
              last_prompt_in(file, [](const json::Json& line) -> std::optional<std::string> {
                if (!is_ruroz_message(line, "user")) return std::nullopt;
                return ruroz_message_text(line);
              }));
  return inventory;
}

Result<SourceInventory, std::string> collect_vintrel_inventory(std::string_view source_path) {
  const fs::path file(source_path);
  if (!is_existing_file(file)) {
    return Err(fill_text("Vintrel 会话文件不存在：{}", {file.string()}));
  }
  SourceInventory inventory;
  inventory.state = read_vintrel_meta(file);
  VINTREL_TRY(inventory.state.last_prompt,
              last_prompt_in(file, [](const json::Json& line) -> std::optional<std::string> {
                // The member name itself marks the user's text here, so no role test comes first.
                return member_text(line, "user");
              }));
  VINTREL_TRY(inventory.main_wire, read_wire_stats(file));
  return inventory;
}

Result<SourceInventory, std::string> collect_kimi_inventory(std::string_view source_path) {
  const fs::path session_dir(source_path);
  const fs::path agents = session_dir / "agents";
  const fs::path wire = agents / "main" / "wire.jsonl";
  if (!is_existing_file(wire)) {
    return Err(
        fill_text("会话目录缺少主会话 wire(agents/main/wire.jsonl):{}", {session_dir.string()}));
  }
  SourceInventory inventory;
  VINTREL_TRY(inventory.main_wire, read_wire_stats(wire));
  std::vector<SubagentWire> found;
  for (const fs::directory_entry& entry : list_folder(agents)) {
    std::error_code error;
    const fs::path name = entry.path().filename();
    // The main agent's wire is already in `main_wire`; listing it here would count it twice.
    if (!entry.is_directory(error) || name == "main") continue;
    const fs::path agent_wire = entry.path() / "wire.jsonl";
    // An agent folder without a wire is left out of the total as well as the list.
    if (!is_existing_file(agent_wire)) continue;
    VINTREL_TRY(SubagentWire subagent, subagent_wire(path_text(name), agent_wire));
    found.push_back(std::move(subagent));
  }
  order_and_cut(found, inventory);
  for (const fs::directory_entry& entry : list_folder(agents / "main" / "plans")) {
    if (entry.path().extension() != ".md") continue;
    if (auto name = utf8_file_name(entry.path())) inventory.plan_files.push_back(std::move(*name));
  }
  // Folder order is unspecified, so sorting makes the result repeatable. The comparison is by
  // characters: "plan-10.md" comes before "plan-2.md".
  std::sort(inventory.plan_files.begin(), inventory.plan_files.end());
  // The last prompt comes from this file too; the wire is not searched for one.
  inventory.state = read_state_json(session_dir);
  return inventory;
}

Result<SourceInventory, std::string> collect_zcode_inventory(std::string_view source_path,
                                                             std::string_view session_id) {
  VINTREL_TRY(DbSourcePath parts, parse_zcode_source_path(source_path));
  // The path carries a session id of its own. Checking it before the database is opened keeps one
  // session's data from being labelled with another's id.
  if (parts.session_id != session_id) return Err(id_mismatch(parts.session_id, session_id));
  const fs::path db_path(parts.db_path);
  if (!is_existing_file(db_path)) {
    return Err(fill_text("ZCode database not found:{}", {db_path.string()}));
  }
  VINTREL_TRY(ZcodeSessionRow row, read_zcode_session_row(db_path, session_id));
  VINTREL_TRY(std::vector<json::Box> messages, zcode_body_messages(db_path, session_id));
  // Failing to open this connection still fails the inventory; only the steps after it, from
  // preparing the statement on, are allowed to fail quietly.
  VINTREL_TRY(sqlite::Connection db, open_readonly_db(db_path));
  std::int64_t count = 0;
  std::int64_t total = 0;
  // A failed measurement leaves the wire at zero; the rest of the inventory still stands.
  if (auto size = db.prepare(kZcodeWireSize); size && size->bind_text(1, session_id)) {
    if (auto row_found = size->step(); row_found && *row_found) {
      auto c = size->int_at(0);
      auto t = size->int_at(1);
      // Both columns are taken or neither, so a count never stands beside a total that could not
      // be read.
      if (c && t) {
        count = *c;
        total = *t;
      }
    }
  }
  SourceInventory inventory;
  // Negative values are clamped before the cast, which would turn -1 into 18446744073709551615.
  inventory.main_wire.lines = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
  inventory.main_wire.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
  // Counted from the loaded messages, while the line count comes from the table query, so the two
  // need not agree.
  inventory.main_wire.event_counts = message_event_counts(messages);
  inventory.state.created_at = ms_to_rfc3339(row.time_created);
  inventory.state.updated_at = ms_to_rfc3339(row.time_updated);
  inventory.state.work_dir = non_blank(row.directory);
  inventory.state.last_prompt = last_prompt_of(messages);
  inventory.state.title = non_blank(row.title);
  return inventory;
}

Result<SourceInventory, std::string> collect_kelvane_inventory(std::string_view source_path,
                                                               std::string_view session_id) {
  VINTREL_TRY(DbSourcePath parts, parse_kelvane_source_path(source_path));
  if (parts.session_id != session_id) return Err(id_mismatch(parts.session_id, session_id));
  const fs::path db_path(parts.db_path);
  if (!is_existing_file(db_path)) {
    return Err(fill_text("Kelvane database not found:{}", {db_path.string()}));
  }
  VINTREL_TRY(KelvaneSessionRecord record, read_kelvane_session_record(db_path, session_id));
  // Works from the record already read, so prompt, event counts and size all describe the same
  // stored body.
  VINTREL_TRY(std::vector<json::Box> messages, kelvane_body_messages(record));
  SourceInventory inventory;
  inventory.state.title = record.name;
  inventory.state.created_at = ms_to_rfc3339(record.created_at);
  inventory.state.updated_at = ms_to_rfc3339(record.updated_at);
  inventory.state.work_dir = non_blank(record.working_dir);
  inventory.state.last_prompt = last_prompt_of(messages);
  // The stored count wins when it is positive. A count of 0 with 12 parsed messages gives 12, and
  // a negative one never reaches the unsigned cast.
  inventory.main_wire.lines = record.message_count > 0
                                  ? static_cast<std::uint64_t>(record.message_count)
                                  : static_cast<std::uint64_t>(messages.size());
  inventory.main_wire.bytes = record.body.size();
  inventory.main_wire.event_counts = message_event_counts(messages);
  return inventory;
}

Result<SourceInventory, std::string> collect_source_inventory_in(const fs::path& home,
                                                                 std::string_view tool,
                                                                 std::string_view source_path,
                                                                 std::string_view session_id) {
  const auto id = normalize_source_id(tool);
  if (!id) return Err(unsupported_tool_error(tool));
  // Has to precede the dispatch, because the collectors open whatever path they are given.
  VINTREL_TRY_VOID(check_source_root(home, *id, source_path));
  // The lambda is called on the spot so that each source can simply return its result. The last
  // return takes every id not matched above it, so a newly accepted id needs its own line before
  // it.
  Result<SourceInventory, std::string> collected = [&]() -> Result<SourceInventory, std::string> {
    if (*id == "claude") return collect_claude_inventory(source_path);
    if (*id == "ruroz") return collect_ruroz_inventory(source_path);
    if (*id == "vintrel") return collect_vintrel_inventory(source_path);
    if (*id == "kimi-code") return collect_kimi_inventory(source_path);
    if (*id == "zcode") return collect_zcode_inventory(source_path, session_id);
    return collect_kelvane_inventory(source_path, session_id);
  }();
  if (!collected) return collected;
  // Refers to the value inside `collected`, so the assignments below land in the object that is
  // returned.
  SourceInventory& inventory = *collected;
  inventory.session_id = std::string(session_id);
  // The collectors were given the raw bytes; the stored copy is decoded so that a path with
  // invalid UTF-8 still gives valid text.
  inventory.source_path = vintrel::utf8::decode_lossy(source_path);
  // Stores the normalised id, not the spelling the caller used.
  inventory.tool = std::string(*id);
  inventory.vendor = tool_vendor(*id).value_or(std::string());
  inventory.generated_at = local_now_rfc3339();
  inventory.raw_body_policy = std::string(kRawBodyPolicy);
  return collected;
}

Result<SourceInventory, std::string> collect_source_inventory(std::string_view tool,
                                                              std::string_view source_path,
                                                              std::string_view session_id) {
  // Tested before the home folder is looked up, so an unknown tool is reported as such even when
  // there is no home folder.
  if (!normalize_source_id(tool)) return Err(unsupported_tool_error(tool));
  const auto home = app_home::home_dir();
  if (!home) return Err(std::string(kNoHomeText));
  return collect_source_inventory_in(*home, tool, source_path, session_id);
}

}  // namespace kelvane::session_handoff
