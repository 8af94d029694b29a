#include "app/session_continuity/source_previews.h"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/session_continuity/artifact_id.h"
#include "app/session_handoff/database_sources.h"
#include "app/session_handoff/source_inventory.h"
#include "app/session_handoff/source_roots.h"
#include "app/session_handoff/tail_segments.h"
#include "app/session_handoff/titles.h"
#include "app/session_handoff/wire_stats.h"
#include "app/sessions/auto_name.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace kelvane::session_continuity {
namespace {

namespace fs = std::filesystem;
using vintrel::Err;
using vintrel::text::fill_text;

// The main wire of a reference that lies in its source's data folder under `home`.
Result<fs::path, std::string> checked_wire_path(const fs::path& home, const SessionSourceRef& ref) {
  const auto tool = session_handoff::normalize_source_id(ref.tool);
  VINTREL_TRY(fs::path wire, session_handoff::main_wire_path(ref.tool, ref.source_path));
  VINTREL_TRY_VOID(session_handoff::check_source_root(home, *tool, ref.source_path));
  return wire;
}

// One row of two counts, each negative value raised to 0; none when the query fails or finds no
// row.
std::optional<ContinuityWireStats> count_row(sqlite::Connection& db, sqlite::Sql sql,
                                             std::string_view session_id) {
  auto statement = db.prepare(sql);
  if (!statement || !statement->bind_text(1, session_id)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto lines = statement->int_at(0);
  auto bytes = statement->int_at(1);
  if (!lines || !bytes) return std::nullopt;
  return ContinuityWireStats{static_cast<std::uint64_t>(std::max<std::int64_t>(*lines, 0)),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(*bytes, 0))};
}

Result<ContinuityWireStats, std::string> database_stats(const fs::path& home, std::string_view tool,
                                                        const SessionSourceRef& ref) {
  std::string db_path;
  std::string session_id;
  if (tool == "kelvane") {
    auto parts = split_kelvane_source_path(ref.source_path);
    if (!parts) return Err(std::string(kInvalidKelvanePathText));
    std::tie(db_path, session_id) = std::move(*parts);
  } else {
    VINTREL_TRY(session_handoff::DbSourcePath parts,
                session_handoff::parse_zcode_source_path(ref.source_path));
    db_path = std::move(parts.db_path);
    session_id = std::move(parts.session_id);
  }
  VINTREL_TRY_VOID(session_handoff::check_source_root(home, tool, ref.source_path));
  auto db = session_handoff::open_readonly_connection(db_path);
  if (!db) {
    return Err(fill_text(tool == "kelvane" ? "Open Kelvane database failed:{}"
                                           : "Open ZCode database failed:{}",
                         {db.error().message}));
  }
  const auto stats =
      tool == "kelvane" ? count_row(*db,
                                    "SELECT message_count, coalesce(length(body), 0) FROM sessions "
                                    "WHERE id = ?1",
                                    session_id)
                        : count_row(*db,
                                    "SELECT COUNT(*), COALESCE(SUM(LENGTH(data)), 0) FROM message "
                                    "WHERE session_id = ?1",
                                    session_id);
  return stats.value_or(ContinuityWireStats{});
}

}  // namespace

json::Json to_json(const ContinuityWireStats& stats) {
  json::Json out = json::Json::object();
  out["wireLines"] = json::or_null(stats.wire_lines);
  out["wireBytes"] = stats.wire_bytes;
  return out;
}

json::Json to_json(const ContinuityTailPreview& preview) {
  json::Json segments = json::Json::array();
  for (const ContinuityTailSegment& segment : preview.segments) {
    segments.push_back(json::Json{{"role", segment.role}, {"text", segment.text}});
  }
  json::Json out = json::Json::object();
  out["candidateId"] = preview.candidate_id;
  out["titlePreview"] = json::or_null(preview.title_preview);
  out["segments"] = std::move(segments);
  out["truncatedHead"] = preview.truncated_head;
  out["totalMessages"] = json::or_null(preview.total_messages);
  return out;
}

json::Json to_json(const SessionContinuityDisplayTitle& title) {
  json::Json out = json::Json::object();
  out["candidateId"] = title.candidate_id;
  out["displayTitle"] = title.display_title;
  out["displayTitleSource"] = to_text(title.display_title_source);
  return out;
}

Result<SessionContinuityDisplayTitleRequest, std::string>
display_title_request_from_json(const json::Json& value) {
  if (!value.is_object()) {
    return Err(std::string("invalid type: expected struct SessionContinuityDisplayTitleRequest"));
  }
  json::ObjectReader object(value, "$");
  SessionContinuityDisplayTitleRequest request;
  request.id = object.required<std::string>("id");
  const json::Json source_ref = object.required<json::Json>("sourceRef");
  request.title = object.optional<std::string>("title");
  request.display_title = object.required<std::string>("displayTitle");
  const std::string source = object.required<std::string>("displayTitleSource");
  if (auto done = object.status(); !done) return Err(std::move(done).error().message);
  VINTREL_TRY(request.source_ref, session_handoff::source_ref_from_json(source_ref));
  VINTREL_TRY(request.display_title_source, display_title_source_from_text(source));
  return request;
}

Result<ContinuityWireStats, std::string> wire_stats_in(const fs::path& home,
                                                       const SessionSourceRef& ref) {
  const auto tool = session_handoff::normalize_source_id(ref.tool);
  if (tool == "kelvane" || tool == "zcode") return database_stats(home, *tool, ref);
  VINTREL_TRY(fs::path wire, checked_wire_path(home, ref));
  ContinuityWireStats stats;
  struct stat st {};
  if (::stat(wire.c_str(), &st) == 0) stats.wire_bytes = static_cast<std::uint64_t>(st.st_size);
  if (auto read = session_handoff::read_wire_stats(wire)) stats.wire_lines = read->lines;
  return stats;
}

Result<ContinuityWireStats, std::string> wire_stats_for(const SessionSourceRef& ref) {
  const auto home = app_home::home_dir();
  if (!home) return Err(std::string(session_handoff::kNoHomeText));
  return wire_stats_in(*home, ref);
}

Result<ContinuityTailPreview, std::string> tail_preview_in(const fs::path& home,
                                                           const SessionSourceRef& ref) {
  ContinuityTailPreview preview;
  preview.candidate_id = artifact_id_for_parts(ref.tool, ref.source_path);
  VINTREL_TRY(fs::path wire, checked_wire_path(home, ref));
  const std::string wire_text = wire.string();
  VINTREL_TRY(session_handoff::TailSegments tail,
              session_handoff::tail_segments(ref.tool, wire_text, kTailSegments));
  if (auto prompt = session_handoff::first_user_prompt(ref.tool, wire_text)) {
    preview.title_preview = std::move(*prompt);
  }
  preview.truncated_head = tail.segments.size() < tail.message_count;
  preview.total_messages = tail.message_count;
  for (session_handoff::WireMessageSegment& segment : tail.segments) {
    preview.segments.push_back({std::move(segment.role), std::move(segment.text)});
  }
  return preview;
}

Result<ContinuityTailPreview, std::string> tail_preview_for(const SessionSourceRef& ref) {
  const auto home = app_home::home_dir();
  if (!home) return Err(std::string(session_handoff::kNoHomeText));
  return tail_preview_in(*home, ref);
}

SessionContinuityDisplayTitle
display_title_for(const fs::path& home, const SessionContinuityDisplayTitleRequest& request) {
  const SessionContinuityDisplayTitle fallback{request.id, request.display_title,
                                               request.display_title_source};
  if (request.display_title_source == DisplayTitleSource::Title) return fallback;
  auto wire = checked_wire_path(home, request.source_ref);
  if (!wire) return fallback;
  auto prompt = session_handoff::first_user_prompt(request.source_ref.tool, wire->string());
  if (!prompt || !*prompt) return fallback;
  // A real title of the session's own that the prompt did not make stays, once the page has
  // already shown a prompt title for it.
  if (request.title && !sessions::title_matches_prompt(*request.title, **prompt) &&
      !session_handoff::looks_like_machine_title(*request.title) &&
      request.display_title_source == DisplayTitleSource::FirstPrompt) {
    return fallback;
  }
  const auto title = session_handoff::prompt_title_candidate(**prompt);
  if (!title || title->empty()) return fallback;
  return {request.id, *title, DisplayTitleSource::FirstPrompt};
}

std::vector<SessionContinuityDisplayTitle>
display_titles_in(const fs::path& home,
                  const std::vector<SessionContinuityDisplayTitleRequest>& requests) {
  std::vector<SessionContinuityDisplayTitle> out;
  const std::size_t count = std::min(requests.size(), kMaxDisplayTitleRequests);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(display_title_for(home, requests[i]));
  return out;
}

std::vector<SessionContinuityDisplayTitle>
display_titles_for(const std::vector<SessionContinuityDisplayTitleRequest>& requests) {
  // Without a home folder no reference passes the source check, so every answer is the default.
  return display_titles_in(app_home::home_dir().value_or(fs::path()), requests);
}

}  // namespace kelvane::session_continuity
