// The two database sources: ZCode's local database and Kelvane's own session database. Splits
// their source paths, reads a session's row, and turns its stored conversation into message
// values {"role", "text", "tool_calls"}, the one form in which database sessions reach the
// digests and previews.
//
// Every call opens its own read-only connection (`open_readonly_db`) and closes it on return.
//
// clang-format off
//   VINTREL_TRY(auto parts, parse_zcode_source_path(ref.source_path));  // {db, id}
//   VINTREL_TRY(ZcodeSessionRow row, read_zcode_session_row(parts.db_path, parts.session_id));
//   VINTREL_TRY(auto messages, zcode_body_messages(parts.db_path, parts.session_id));
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_box.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_handoff {

namespace json = vintrel::json;
using vintrel::Result;

// Tool outputs of a ZCode message are cut to this many characters.
inline constexpr std::size_t kZcodeToolOutputChars = 2000;

struct DbSourcePath {
  std::string db_path;
  std::string session_id;

  friend bool operator==(const DbSourcePath&, const DbSourcePath&) = default;
};

// Split at the last "#session/" (ZCode) or "#sessions/" (Kelvane); both parts must be non-blank.
[[nodiscard]] Result<DbSourcePath, std::string> parse_zcode_source_path(std::string_view path);
[[nodiscard]] Result<DbSourcePath, std::string> parse_kelvane_source_path(std::string_view path);

struct ZcodeSessionRow {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> directory;
  std::int64_t time_created = 0;
  std::int64_t time_updated = 0;
};

struct KelvaneSessionRecord {
  std::string id;
  std::string working_dir;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t message_count = 0;
  std::string body;
  std::optional<std::string> display;
};

[[nodiscard]] Result<ZcodeSessionRow, std::string>
read_zcode_session_row(const std::filesystem::path& db, std::string_view session_id);
[[nodiscard]] Result<KelvaneSessionRecord, std::string>
read_kelvane_session_record(const std::filesystem::path& db, std::string_view session_id);

// The session's messages converted from its message and part rows, in conversation order.
[[nodiscard]] Result<std::vector<json::Box>, std::string>
zcode_body_messages(const std::filesystem::path& db, std::string_view session_id);

// The stored messages of the record's body, as stored.
[[nodiscard]] Result<std::vector<json::Box>, std::string>
kelvane_body_messages(const KelvaneSessionRecord& record);

}  // namespace kelvane::session_handoff
