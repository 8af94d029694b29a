/*
 * Lists the past sessions that different agent tools left under a home folder, as uniform
 * summaries. list_sessions_in turns the tool name into a known id, runs that tool's reader and
 * sorts the result newest first. Two readers query SQLite databases; the others walk folders and
 * build their summaries through file_summary. Readers prefer a shorter list to a failure: a
 * missing store gives an empty list and an unusable entry is skipped. Errors are left for an
 * unsupported tool, an unknown home folder and a Kelvane query that fails at its first step.
 */
#include "app/session_handoff/session_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/agent_assets/kimi_project.h"
#include "app/app_home/app_home.h"
#include "app/session_handoff/side_files.h"
#include "app/session_handoff/source_roots.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

namespace fs = std::filesystem;

// The loop in list_kelvane_sessions_in reads these columns by position, 0 to 7, so a change of
// order here must be made there too. coalesce turns the NULL length of a NULL body into 0.
constexpr sqlite::Sql kKelvaneList =
    "\n        SELECT id, working_dir, name, updated_at, message_count, coalesce(length(body), 0), "
    "model, provider\n        FROM sessions\n        ORDER BY updated_at DESC\n        ";
// The LEFT JOIN keeps sessions that have no messages: COUNT(m.id) ignores the NULL id and gives 0,
// and COALESCE turns the NULL sum into 0. GROUP BY yields one row per session. GLOB takes the
// underscores literally, where LIKE would let each match any character. The columns are read by
// position, 0 to 5.
constexpr sqlite::Sql kZcodeList =
    "\n        SELECT s.id, s.title, s.directory, s.time_updated,\n"
    "               COUNT(m.id), COALESCE(SUM(LENGTH(m.data)), 0)\n"
    "        FROM session s\n        LEFT JOIN message m ON m.session_id = s.id\n"
    "        WHERE s.id NOT GLOB 'sess_subagent_*'\n        GROUP BY s.id\n"
    "        ORDER BY s.time_updated DESC\n        ";

struct FileStatus {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ms;
};

// stat follows links, so size describes the target. An empty answer means the file cannot be
// examined, for example because it vanished after the folder was read, and the callers then skip
// it.
std::optional<FileStatus> file_status(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStatus{static_cast<std::uint64_t>(st.st_size), file_mtime_ms(path)};
}

// A plain cast would turn -1 into 18446744073709551615; a negative count from the database becomes
// 0 instead.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The error_code overload does not throw on a file system error; the entry then counts as no
// folder and is passed over.
bool is_directory(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.is_directory(error);
}

// The last component of a working folder when it is valid UTF-8.
std::optional<std::string> work_dir_hint(const std::optional<std::string>& work_dir) {
  if (!work_dir) return std::nullopt;
  const fs::path last = fs::path(*work_dir).filename();
  // A trailing separator leaves the last component empty, so the name is taken one step up: both
  // "/x/app" and "/x/app/" give "app". For "/" that name is empty too, and there is no hint.
  const fs::path name = last.empty() ? fs::path(*work_dir).parent_path().filename() : last;
  if (name.empty() || name == "." || name == ".." || !vintrel::utf8::is_valid(name.native())) {
    return std::nullopt;
  }
  return name.string();
}

// Fills in what a file alone can tell; the callers add title and project hint and may replace the
// time or the path. Lines are counted on request only, as that means going through the file's
// content.
SessionSummary file_summary(std::string_view tool, const fs::path& file, std::string session_id,
                            const FileStatus& status, bool count) {
  SessionSummary summary;
  summary.tool = std::string(tool);
  summary.source_path = path_text(file);
  summary.session_id = std::move(session_id);
  summary.updated_ms = status.mtime_ms;
  summary.wire_bytes = status.size;
  if (count) summary.wire_lines = count_lines(file);
  return summary;
}

// A session without a time counts as 0 and sorts behind those with a positive one: 300, none, 500
// becomes 500, 300, none. The sort is stable, so equal times keep the reader's order.
void sort_newest_first(std::vector<SessionSummary>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionSummary& a, const SessionSummary& b) {
                     return a.updated_ms.value_or(0) > b.updated_ms.value_or(0);
                   });
}

}  // namespace

// A database that is missing, cannot be opened or does not accept the query gives an empty list,
// not an error.
Result<std::vector<SessionSummary>, std::string> list_kelvane_sessions_in(const fs::path& home) {
  std::vector<SessionSummary> out;
  const fs::path db_path = kelvane_db_under(home);
  std::error_code error;
  if (!fs::is_regular_file(db_path, error)) return out;
  auto db = open_readonly_db(db_path);
  if (!db) return out;
  auto statement = db->prepare(kKelvaneList);
  if (!statement) return out;
  // first holds during the first step alone. A continue also runs the loop's increment, so a
  // skipped row still ends the phase in which a failure is reported.
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) {
      // The query could not start; a failure further on ends the list where it stands.
      if (first) return vintrel::Err("Read Kelvane session list failed:" + row.error().message);
      break;
    }
    if (!*row) break;
    auto id = statement->text_at(0);
    auto working_dir = statement->text_at(1);
    auto name = statement->text_at(2);
    auto updated_at = statement->int_at(3);
    auto message_count = statement->int_at(4);
    auto length = statement->int_at(5);
    auto model = statement->optional_text_at(6);
    auto provider = statement->optional_text_at(7);
    // One column that cannot be read drops this row, not the list.
    if (!id || !working_dir || !name || !updated_at || !message_count || !length || !model ||
        !provider) {
      continue;
    }
    SessionSummary summary;
    summary.tool = "kelvane";
    // Has to come before the next line, which moves the id away.
    summary.source_path = kelvane_source_path(db_path, *id);
    summary.session_id = std::move(*id);
    summary.project_hint = project_hint_from_dir(*working_dir);
    summary.title = std::move(*name);
    summary.updated_ms = *updated_at;
    summary.wire_lines = non_negative(*message_count);
    summary.wire_bytes = non_negative(*length);
    summary.model = std::move(*model);
    summary.provider = std::move(*provider);
    out.push_back(std::move(summary));
  }
  return out;
}

std::vector<SessionSummary> list_zcode_sessions_in(const fs::path& home) {
  std::vector<SessionSummary> out;
  const fs::path db_path = zcode_db_under(home);
  std::error_code error;
  if (!fs::is_regular_file(db_path, error)) return out;
  auto db = open_readonly_db(db_path);
  if (!db) return out;
  auto statement = db->prepare(kZcodeList);
  if (!statement) return out;
  while (true) {
    auto row = statement->step();
    // Failure and end of rows are treated alike, even at the first step, since this reader has no
    // error to return: the rows read so far are the answer.
    if (!row || !*row) break;
    auto id = statement->text_at(0);
    auto title = statement->optional_text_at(1);
    auto directory = statement->optional_text_at(2);
    auto updated = statement->int_at(3);
    auto count = statement->int_at(4);
    auto length = statement->int_at(5);
    if (!id || !title || !directory || !updated || !count || !length) continue;
    SessionSummary summary;
    summary.tool = "zcode";
    summary.source_path = zcode_source_path(db_path, *id);
    summary.session_id = std::move(*id);
    // Two layers are unwrapped: the outer one says that the column could be read, the inner one
    // that it was not NULL. A NULL directory gives no hint but keeps the session.
    summary.project_hint = *directory ? project_hint_from_dir(**directory) : std::nullopt;
    summary.title = non_blank(*title);
    summary.updated_ms = *updated;
    summary.wire_lines = non_negative(*count);
    summary.wire_bytes = non_negative(*length);
    out.push_back(std::move(summary));
  }
  return out;
}

// Subagent files are dropped in two ways: by a folder name below the projects folder, and by what
// the file's own metadata says. Both tests come before file_summary, so no lines are counted for a
// dropped file.
std::vector<SessionSummary> list_claude_sessions_in(const fs::path& home, bool count) {
  const fs::path projects = home / ".claude" / "projects";
  std::vector<fs::path> files;
  collect_jsonl_files(projects, files);
  std::vector<SessionSummary> out;
  for (const fs::path& file : files) {
    // Only the part below the projects folder says whether a file is a subagent's: a home that
    // itself lies in a folder named "subagents" still has main sessions.
    if (has_subagents_component(file.lexically_relative(projects))) continue;
    const auto status = file_status(file);
    if (!status) continue;
    auto session_id = utf8_stem(file);
    if (!session_id) continue;
    const WireMeta meta = read_claude_meta(file);
    if (meta.subagent) continue;
    SessionSummary summary = file_summary("claude", file, std::move(*session_id), *status, count);
    summary.project_hint = work_dir_hint(meta.state.work_dir);
    // When the metadata yields no usable working folder, the name of the folder that holds the
    // file serves as the hint.
    if (!summary.project_hint) summary.project_hint = utf8_file_name(file.parent_path());
    summary.title = meta.state.title;
    out.push_back(std::move(summary));
  }
  return out;
}

std::vector<SessionSummary> list_ruroz_sessions_in(const fs::path& home, bool count) {
  std::vector<fs::path> files;
  // This tool can have several source folders. Their files go into one list, whose order does not
  // matter because list_sessions_in sorts the summaries.
  for (const fs::path& folder : source_folders_under(home, "ruroz")) {
    collect_jsonl_files(folder, files);
  }
  std::vector<SessionSummary> out;
  for (const fs::path& file : files) {
    const auto status = file_status(file);
    if (!status) continue;
    auto session_id = utf8_stem(file);
    if (!session_id) continue;
    const WireMeta meta = read_ruroz_meta(file);
    if (meta.subagent) continue;
    SessionSummary summary = file_summary("ruroz", file, std::move(*session_id), *status, count);
    summary.project_hint = work_dir_hint(meta.state.work_dir);
    summary.title = meta.state.title;
    out.push_back(std::move(summary));
  }
  return out;
}

// Expects sessions/project/session/agents/main/wire.jsonl. The session id is the name of the
// session folder, since the file has the same name in every session.
std::vector<SessionSummary> list_kimi_sessions_in(const fs::path& home, bool count) {
  std::vector<SessionSummary> out;
  for (const fs::directory_entry& project_dir : list_folder(home / ".kimi-code" / "sessions")) {
    if (!is_directory(project_dir)) continue;
    std::optional<std::string> project;
    // Worked out once per project folder and then copied to its sessions. A folder name that gives
    // no text leaves the hint empty, yet its sessions are still listed.
    if (auto name = utf8_file_name(project_dir.path())) {
      project = agent_assets::kimi_project_from_dir_name(*name);
    }
    for (const fs::directory_entry& session_dir : list_folder(project_dir.path())) {
      if (!is_directory(session_dir)) continue;
      const fs::path wire = session_dir.path() / "agents" / "main" / "wire.jsonl";
      const auto status = file_status(wire);
      if (!status) continue;
      auto session_id = utf8_file_name(session_dir.path());
      if (!session_id) continue;
      const StateJsonMeta state = read_state_json(session_dir.path());
      SessionSummary summary =
          file_summary("kimi-code", wire, std::move(*session_id), *status, count);
      // Replaces the wire file's path set by file_summary: a session of this tool is addressed by
      // its folder, while size and line count still describe the wire.
      summary.source_path = path_text(session_dir.path());
      // The time recorded in the state wins over the file's modification time, which stays when
      // the field is absent or cannot be parsed.
      if (state.updated_at) {
        if (auto ms = rfc3339_to_ms(*state.updated_at)) summary.updated_ms = ms;
      }
      summary.title = state.title;
      summary.project_hint = project;
      out.push_back(std::move(summary));
    }
  }
  return out;
}

std::vector<SessionSummary> list_vintrel_sessions_in(const fs::path& home, bool count) {
  std::vector<SessionSummary> out;
  for (const fs::directory_entry& project_dir : list_folder(home / ".vintrel" / "sessions")) {
    if (!is_directory(project_dir)) continue;
    const std::optional<std::string> project = utf8_file_name(project_dir.path());
    for (const fs::directory_entry& entry : list_folder(project_dir.path())) {
      std::error_code error;
      // Takes .jsonl files lying directly in a project folder; deeper folders are not entered.
      if (!entry.is_regular_file(error) || entry.path().extension() != ".jsonl") continue;
      const fs::path& file = entry.path();
      const auto status = file_status(file);
      if (!status) continue;
      auto session_id = utf8_stem(file);
      if (!session_id) continue;
      const StateJsonMeta meta = read_vintrel_meta(file);
      SessionSummary summary =
          file_summary("vintrel", file, std::move(*session_id), *status, count);
      if (meta.updated_at) {
        if (auto ms = rfc3339_to_ms(*meta.updated_at)) summary.updated_ms = ms;
      }
      summary.project_hint = work_dir_hint(meta.work_dir);
      // The project folder's name stands in when the metadata gives no usable working folder.
      if (!summary.project_hint) summary.project_hint = project;
      summary.title = meta.title;
      out.push_back(std::move(summary));
    }
  }
  return out;
}

// The result is sorted here, so a reader called directly answers in its own order. count reaches
// the file readers alone, as the database queries bring their counts with them.
Result<std::vector<SessionSummary>, std::string>
list_sessions_in(const fs::path& home, std::string_view tool, bool count) {
  const auto id = normalize_source_id(tool);
  if (!id) return vintrel::Err(unsupported_tool_error(tool));
  std::vector<SessionSummary> sessions;
  if (*id == "kelvane") {
    VINTREL_TRY(sessions, list_kelvane_sessions_in(home));
  } else if (*id == "zcode") {
    sessions = list_zcode_sessions_in(home);
  } else if (*id == "claude") {
    sessions = list_claude_sessions_in(home, count);
  } else if (*id == "ruroz") {
    sessions = list_ruroz_sessions_in(home, count);
  } else if (*id == "kimi-code") {
    sessions = list_kimi_sessions_in(home, count);
  } else {
    // Takes every id not tested above. An id newly accepted by normalize_source_id needs its own
    // branch, or it would be listed as vintrel.
    sessions = list_vintrel_sessions_in(home, count);
  }
  sort_newest_first(sessions);
  return sessions;
}

Result<std::vector<SessionSummary>, std::string> list_sessions(std::string_view tool) {
  const auto home = app_home::home_dir();
  if (!home) return vintrel::Err(std::string(kNoHomeText));
  return list_sessions_in(*home, tool, true);
}

}  // namespace kelvane::session_handoff
