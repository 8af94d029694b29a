/*
 * Reads session metadata from small JSON side files and from the head of JSONL wires. Side files
 * are loaded whole through one size-capped reader; wires go through a line scanner that hands
 * parsed objects to a callback until it asks to stop. The readers start from an empty result and
 * copy in what they find, so a failed open, a bad parse or a missing key ends as an absent field.
 * For wires, the time found in the text is held apart until the scan is over, because the file's
 * modification time is preferred for the update time.
 */
#include "app/session_handoff/side_files.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "app/session_handoff/json_lines.h"
#include "app/session_handoff/source_text.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

namespace fs = std::filesystem;

// Below this absolute value an integer time is taken as seconds, from it on as milliseconds.
constexpr std::int64_t kSecondsLimit = 10'000'000'000;

// The side files are small JSON documents; one larger than this is not one of them.
constexpr std::uintmax_t kMaxSideFileBytes = 16 * 1024 * 1024;

// Failures come back as the discarded value, for which `is_object()` is false, so callers cover a
// missing file, an oversized one, bad JSON and a non-object document with a single test.
json::Json read_json_file(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size > kMaxSideFileBytes) return json::Json(json::Json::value_t::discarded);
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::Json(json::Json::value_t::discarded);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return json::Json(json::Json::value_t::discarded);
  return json::parse_or_discarded(text);
}

// Calls `visit` with each of the first 200 lines that parses to an object, until it returns false.
// Lines that are not UTF-8 or do not parse still count towards the limit.
void scan_head_objects(const fs::path& path, const std::function<bool(const json::Json&)>& visit) {
  auto reader = LineReader::open(path);
  if (!reader) return;
  for (std::size_t line = 0; line < kMetaScanLines; ++line) {
    auto piece = reader->next();
    // Either layer can be empty: no piece at all, or a piece without a line. Both end the scan
    // quietly, and what `visit` has gathered so far stays.
    if (!piece || !*piece) return;
    const std::string_view text = without_carriage_return(**piece);
    if (!vintrel::utf8::is_valid(text)) continue;
    const json::Json value = json::parse_or_discarded(text);
    if (!value.is_object()) continue;
    if (!visit(value)) return;
  }
}

// The first value wins. An absent `value` leaves the field open, so a later line can still supply
// it.
void fill(std::optional<std::string>& field, std::optional<std::string> value) {
  if (!field) field = std::move(value);
}

// The order of `keys` is the priority: with {"name", "title"}, a title is used only when the name
// gives no string.
std::optional<std::string> first_string(const json::Json& value,
                                        std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (auto text = json_str_field(value, key)) return text;
  }
  return std::nullopt;
}

// The first of the time keys that holds a string (as written) or an integer (seconds below
// 10^10, else milliseconds); floating-point values are passed over.
std::optional<std::string> claude_time_text(const json::Json& line) {
  // The key order decides, not the order within the line. A "timestamp" holding 1.5 is passed over
  // and a string under "time" is used instead.
  for (const std::string_view key : {"timestamp", "time", "created_at", "ts", "iso"}) {
    const json::Json* member = find_member(line, key);
    if (member == nullptr) continue;
    if (member->is_string()) return member->get<std::string>();
    if (!member->is_number_integer()) continue;
    // An unsigned value above the signed maximum would change its value in the conversion below,
    // so it is skipped and the next key gets its turn.
    if (member->is_number_unsigned() &&
        member->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      continue;
    }
    const auto value = member->get<std::int64_t>();
    const std::int64_t magnitude = value < 0 ? -value : value;
    // 1'700'000'000 is below the limit and becomes 1'700'000'000'000 ms; 1'700'000'000'000 is kept
    // as it is. Comparing the magnitude treats times before 1970 alike: -5 becomes -5000.
    const std::int64_t ms = magnitude < kSecondsLimit ? value * 1000 : value;
    return ms_to_rfc3339(ms);
  }
  return std::nullopt;
}

// Overwrites both times, so it belongs after the scan. The creation time comes from the text
// alone; the update time falls back to that text when there is no usable modification time.
void finish_times(WireMeta& meta, const std::optional<std::string>& time_text) {
  meta.state.created_at = time_text;
  meta.state.updated_at = meta.mtime_ms ? ms_to_rfc3339(*meta.mtime_ms) : std::nullopt;
  if (!meta.state.updated_at) meta.state.updated_at = time_text;
}

}  // namespace

StateJsonMeta read_state_json(const fs::path& session_dir) {
  const json::Json state = read_json_file(session_dir / "state.json");
  StateJsonMeta meta;
  if (!state.is_object()) return meta;
  meta.created_at = json_str_field(state, "createdAt");
  meta.updated_at = json_str_field(state, "updatedAt");
  meta.work_dir = json_str_field(state, "workDir");
  meta.forked_from = json_str_field(state, "forkedFrom");
  meta.last_prompt = json_str_field(state, "lastPrompt");
  meta.title = json_str_field(state, "title");
  return meta;
}

StateJsonMeta read_vintrel_meta(const fs::path& session_file) {
  fs::path meta_path = session_file;
  // Only the last extension is swapped: "run.jsonl" leads to "run.meta", "a.b.jsonl" to
  // "a.b.meta".
  meta_path.replace_extension("meta");
  const json::Json file = read_json_file(meta_path);
  StateJsonMeta meta;
  if (!file.is_object()) return meta;
  meta.created_at = json_str_field(file, "created_at");
  if (!meta.created_at) meta.created_at = json_time_field(file, "created_at");
  meta.updated_at = json_str_field(file, "updated_at");
  if (!meta.updated_at) meta.updated_at = json_time_field(file, "updated_at");
  meta.work_dir = json_str_field(file, "working_dir");
  meta.forked_from = json_str_field(file, "forked_from");
  meta.title = first_string(file, {"name", "title"});
  return meta;
}

WireMeta read_ruroz_meta(const fs::path& rollout) {
  WireMeta meta;
  meta.mtime_ms = file_mtime_ms(rollout);
  std::optional<std::string> time_text;
  scan_head_objects(rollout, [&](const json::Json& line) {
    const std::string* type = find_string(line, "type");
    if (type == nullptr || *type != "session_meta") return true;
    const json::Json* payload = find_member(line, "payload");
    // A payload that is not an object counts as missing: the line's own timestamp can still serve,
    // and the scan still ends at this line.
    if (payload != nullptr && !payload->is_object()) payload = nullptr;
    if (payload != nullptr) time_text = json_str_field(*payload, "timestamp");
    if (!time_text) time_text = json_str_field(line, "timestamp");
    if (payload != nullptr) {
      meta.state.work_dir = json_str_field(*payload, "cwd");
      meta.state.forked_from = json_str_field(*payload, "forked_from_id");
      meta.state.title = first_string(*payload, {"title", "name"});
      const std::string* source = find_string(*payload, "thread_source");
      // Either mark is enough, and a parent id counts only when it is a string.
      meta.subagent = (source != nullptr && *source == "subagent") ||
                      find_string(*payload, "parent_thread_id") != nullptr;
    }
    return false;
  });
  finish_times(meta, time_text);
  return meta;
}

WireMeta read_claude_meta(const fs::path& session_file) {
  WireMeta meta;
  meta.mtime_ms = file_mtime_ms(session_file);
  std::optional<std::string> time_text;
  // The callback never stops the scan early, because the fields may be spread over several lines
  // and a sidechain mark may come after all of them are filled.
  scan_head_objects(session_file, [&](const json::Json& line) {
    fill(time_text, claude_time_text(line));
    fill(meta.state.work_dir, json_str_field(line, "cwd"));
    fill(meta.state.title, first_string(line, {"customTitle", "summary", "title", "name"}));
    fill(meta.state.last_prompt, json_str_field(line, "lastPrompt"));
    fill(meta.state.forked_from,
         first_string(line, {"parentUuid", "parent_uuid", "parentSessionId"}));
    const json::Json* sidechain = find_member(line, "isSidechain");
    // Only a JSON true sets the mark, not 1 or "true", and a later false does not clear it.
    if (sidechain != nullptr && sidechain->is_boolean() && sidechain->get<bool>()) {
      meta.subagent = true;
    }
    return true;
  });
  finish_times(meta, time_text);
  return meta;
}

}  // namespace kelvane::session_handoff
