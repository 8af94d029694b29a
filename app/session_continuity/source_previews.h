// What the continuity picker shows of one source session on demand: the size of its record
// (`wire_stats_for`), its last messages (`tail_preview_for`), and better display titles taken
// from the first user prompt (`display_titles_for`).
//
// A reference comes from the page, so each one is first checked to lie in its source's data
// folder under the home folder: a reference elsewhere is refused and nothing of it is read.
// Everything here blocks; callers run it on the blocking pool.
//
// clang-format off
//   VINTREL_TRY(ContinuityWireStats stats, wire_stats_for(ref));
//   VINTREL_TRY(ContinuityTailPreview tail, tail_preview_for(ref));  // the last 8 messages
//   std::vector<SessionContinuityDisplayTitle> titles = display_titles_for(requests);
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/session_continuity/candidates.h"
#include "app/session_handoff/sources.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_continuity {

inline constexpr std::size_t kTailSegments = 8;
inline constexpr std::size_t kMaxDisplayTitleRequests = 80;
inline constexpr std::string_view kInvalidKelvanePathText =
    "Invalid Kelvane source path: expected kelvane.db#sessions/<session-id>";

struct ContinuityWireStats {
  std::optional<std::uint64_t> wire_lines;
  std::uint64_t wire_bytes = 0;

  friend bool operator==(const ContinuityWireStats&, const ContinuityWireStats&) = default;
};

struct ContinuityTailSegment {
  std::string role;
  std::string text;

  friend bool operator==(const ContinuityTailSegment&, const ContinuityTailSegment&) = default;
};

struct ContinuityTailPreview {
  std::string candidate_id;
  std::optional<std::string> title_preview;
  std::vector<ContinuityTailSegment> segments;
  bool truncated_head = false;
  std::optional<std::uint64_t> total_messages;
};

struct SessionContinuityDisplayTitleRequest {
  std::string id;
  SessionSourceRef source_ref;
  std::optional<std::string> title;
  std::string display_title;
  DisplayTitleSource display_title_source = DisplayTitleSource::Unnamed;
};

struct SessionContinuityDisplayTitle {
  std::string candidate_id;
  std::string display_title;
  DisplayTitleSource display_title_source = DisplayTitleSource::Unnamed;

  friend bool operator==(const SessionContinuityDisplayTitle&,
                         const SessionContinuityDisplayTitle&) = default;
};

// `wireLines` and `wireBytes`; `candidateId`, `titlePreview`, `segments`, `truncatedHead`,
// `totalMessages`; `candidateId`, `displayTitle`, `displayTitleSource`.
[[nodiscard]] json::Json to_json(const ContinuityWireStats& stats);
[[nodiscard]] json::Json to_json(const ContinuityTailPreview& preview);
[[nodiscard]] json::Json to_json(const SessionContinuityDisplayTitle& title);

// A request object (a candidate as received is one): `id`, `sourceRef`, `displayTitle` and
// `displayTitleSource` required, `title` optional, other keys ignored.
[[nodiscard]] Result<SessionContinuityDisplayTitleRequest, std::string>
display_title_request_from_json(const json::Json& value);

// Under the user's home folder ("无法定位用户主目录" without one), or under `home`.
[[nodiscard]] Result<ContinuityWireStats, std::string> wire_stats_for(const SessionSourceRef& ref);
[[nodiscard]] Result<ContinuityWireStats, std::string>
wire_stats_in(const std::filesystem::path& home, const SessionSourceRef& ref);

[[nodiscard]] Result<ContinuityTailPreview, std::string>
tail_preview_for(const SessionSourceRef& ref);
[[nodiscard]] Result<ContinuityTailPreview, std::string>
tail_preview_in(const std::filesystem::path& home, const SessionSourceRef& ref);

// The first 80 requests, each answered by `display_title_for`; never fails (a request that cannot
// be improved comes back as it was).
[[nodiscard]] std::vector<SessionContinuityDisplayTitle>
display_titles_for(const std::vector<SessionContinuityDisplayTitleRequest>& requests);
[[nodiscard]] std::vector<SessionContinuityDisplayTitle>
display_titles_in(const std::filesystem::path& home,
                  const std::vector<SessionContinuityDisplayTitleRequest>& requests);
[[nodiscard]] SessionContinuityDisplayTitle
display_title_for(const std::filesystem::path& home,
                  const SessionContinuityDisplayTitleRequest& request);

}  // namespace kelvane::session_continuity
