// The six handoff sources: their tool ids, how one session of a source is referenced
// (`SessionSourceRef`), what the listing says of it (`SessionSummary`), what its side files say
// (`StateJsonMeta`), and the small readers every source reader shares.
//
// Other agents' stores are only ever read: files are opened for reading, databases through
// `open_readonly_db`, which never creates or writes one.
//
// clang-format off
//   auto tool = normalize_source_id(" Claude ");  // "claude"
//   if (!tool) return Err(unsupported_tool_error(text));
//   SessionSourceRef ref = source_ref_of(summary);
//   json::Json wire = to_json(ref);  // {"tool", "source_path", "session_id", "role", "project_hint"}
// clang-format on
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sqlite/sqlite.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_handoff {

namespace json = vintrel::json;
using vintrel::Err;
using vintrel::Result;

inline constexpr std::array<std::string_view, 6> SUPPORTED_TOOLS = {
    "kimi-code", "vintrel", "ruroz", "claude", "kelvane", "zcode"};

inline constexpr std::string_view kMainRole = "main";
inline constexpr std::string_view kNoHomeText = "无法定位用户主目录";

// One of the six ids for the text trimmed and ASCII-lowered; none for any other text.
[[nodiscard]] std::optional<std::string_view> normalize_source_id(std::string_view tool);

// "暂不支持 {} 的会话接力包（当前支持 {}）" with the tool text as passed and the supported list.
[[nodiscard]] std::string unsupported_tool_error(std::string_view tool);

struct SessionSourceRef {
  std::string tool;
  std::string source_path;
  std::string session_id;
  std::string role;
  std::optional<std::string> project_hint;

  friend bool operator==(const SessionSourceRef&, const SessionSourceRef&) = default;
};

// All five keys, null for an absent `project_hint`.
[[nodiscard]] json::Json to_json(const SessionSourceRef& ref);
// An object (missing keys fail with "missing field `{}`"; other keys ignored) or an array of the
// five values in field order.
[[nodiscard]] Result<SessionSourceRef, std::string> source_ref_from_json(const json::Json& value);
// The same from JSON text, where a repeated key fails with "duplicate field `{}`".
[[nodiscard]] Result<SessionSourceRef, std::string> source_ref_from_text(std::string_view text);

struct SessionSummary {
  std::string tool;
  std::string source_path;
  std::string session_id;
  std::string role{kMainRole};
  std::optional<std::string> project_hint;
  std::optional<std::string> title;
  std::optional<std::int64_t> updated_ms;
  std::uint64_t wire_bytes = 0;
  std::optional<std::uint64_t> wire_lines;
  std::optional<std::string> model;
  std::optional<std::string> provider;

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// Every key in declaration order, null for an absent value.
[[nodiscard]] json::Json to_json(const SessionSummary& summary);
[[nodiscard]] SessionSourceRef source_ref_of(const SessionSummary& summary);

struct StateJsonMeta {
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> work_dir;
  std::optional<std::string> forked_from;
  std::optional<std::string> last_prompt;
  std::optional<std::string> title;

  friend bool operator==(const StateJsonMeta&, const StateJsonMeta&) = default;
};

// "{db}#sessions/{id}" and "{db}#session/{id}", the database path as text (invalid bytes
// replaced).
[[nodiscard]] std::string kelvane_source_path(const std::filesystem::path& db, std::string_view id);
[[nodiscard]] std::string zcode_source_path(const std::filesystem::path& db, std::string_view id);

// A path as text, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The lines of a file (a last line without a line feed counts; an empty file has 0), read through
// an 8 KiB buffer; none when it cannot be opened or read.
[[nodiscard]] std::optional<std::uint64_t> count_lines(const std::filesystem::path& path);

// The modification time in milliseconds since the epoch; none without one or before the epoch.
[[nodiscard]] std::optional<std::int64_t> file_mtime_ms(const std::filesystem::path& path);

// "2024-01-02T03:04:05.678+00:00" (the fraction only when not zero); none outside the years
// 0000 to 9999, which RFC 3339 cannot write.
[[nodiscard]] std::optional<std::string> ms_to_rfc3339(std::int64_t ms);

// An RFC 3339 date-time ("Z" or a numeric offset, any fraction) in milliseconds; none when the
// text is not one.
[[nodiscard]] std::optional<std::int64_t> rfc3339_to_ms(std::string_view text);

// The local time as RFC 3339 with the local offset.
[[nodiscard]] std::string local_now_rfc3339();

// The last component of a folder text, for display; none for a blank text.
[[nodiscard]] std::optional<std::string> project_hint_from_dir(std::string_view dir);

// The text, untrimmed, when it holds something other than white space.
[[nodiscard]] std::optional<std::string> non_blank(const std::optional<std::string>& text);

// A component equal to "subagents" ignoring ASCII case.
[[nodiscard]] bool has_subagents_component(const std::filesystem::path& path);

[[nodiscard]] std::optional<std::string> json_str_field(const json::Json& value,
                                                        std::string_view key);
[[nodiscard]] std::optional<std::string> json_time_field(const json::Json& value,
                                                         std::string_view key);

// Appends every file below `dir`, at any depth, whose extension is exactly "jsonl", in listing
// order. Folder links are followed; a folder already visited (a link cycle) is not entered again.
// Unreadable folders contribute nothing.
void collect_jsonl_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// The entries of a folder in listing order; none when it cannot be read, and the entries before
// an unreadable one when one cannot be.
[[nodiscard]] std::vector<std::filesystem::directory_entry>
list_folder(const std::filesystem::path& dir);

// The file name without its extension when that is valid UTF-8.
[[nodiscard]] std::optional<std::string> utf8_stem(const std::filesystem::path& path);
// The file name when valid UTF-8.
[[nodiscard]] std::optional<std::string> utf8_file_name(const std::filesystem::path& path);

// Opens another program's database read-only, never creating it nor anything beside it:
// "mode=ro&immutable=1", unless its owner's write-ahead log and shared memory lie beside it, or it
// is this program's own store (then "mode=ro" takes part in the log, and "immutable=1" is added
// where its shared memory cannot be set up).
// Fails with "Open Kelvane database failed:{}:{}".
[[nodiscard]] Result<sqlite::Connection, std::string>
open_readonly_db(const std::filesystem::path& path);
// The same, failing with SQLite's own error, for callers whose texts carry only its message.
[[nodiscard]] Result<sqlite::Connection, sqlite::Error>
open_readonly_connection(const std::filesystem::path& path);

}  // namespace kelvane::session_handoff
