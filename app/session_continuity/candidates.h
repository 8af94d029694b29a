// The continuity picker's list: the sessions of the six source tools (or of one) as candidates to
// continue, filtered, newest first, each with its risk badges and a display title, behind a
// process-wide cache that serves one filter's list for 59 seconds.
//
// Listing only reads (files, and databases opened read-only) and blocks; callers run it on the
// blocking pool. The cache's lock is held for a lookup or a store only, never while listing.
//
// clang-format off
//   VINTREL_TRY(ContinuityFilter filter, continuity_filter_from_json(args));
//   VINTREL_TRY(auto candidates, list_candidates(filter));
//   json::Json wire = to_json(candidates[0]);  // {"id", "sourceRef", "toolLabel", ...}
// clang-format on
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_handoff/sources.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel {
class Clock;
}

namespace kelvane::session_continuity {

namespace json = vintrel::json;
using session_handoff::SessionSourceRef;
using session_handoff::SessionSummary;
using vintrel::Result;

inline constexpr std::size_t kCandidateCacheEntries = 64;
inline constexpr std::chrono::seconds kCandidateCacheAge{59};
// Older than 30 days; larger than 5 MiB.
inline constexpr std::int64_t kStaleAfterMs = 2'592'000'000;
inline constexpr std::uint64_t kLargeWireBytes = 5'242'880;
inline constexpr unsigned kMaxSubagentScanDepth = 8;
inline constexpr vintrel::i18n::UiText kUnnamedTitle{vintrel::i18n::TextKey::ContinuityUnnamed};

struct ContinuityFilter {
  std::optional<std::string> tool = std::nullopt;
  std::optional<std::string> project_hint = std::nullopt;
  std::optional<std::string> query = std::nullopt;
  std::optional<std::uint64_t> limit = std::nullopt;

  friend bool operator==(const ContinuityFilter&, const ContinuityFilter&) = default;
};

// The camelCase keys `tool`, `projectHint`, `query` and `limit`; each optional, null counting as
// absent, other keys ignored.
[[nodiscard]] Result<ContinuityFilter, std::string> continuity_filter_from_json(const json::Json&);

enum class RiskBadge { Stale, Large, HasSubagents, UnknownProject };
enum class DisplayTitleSource { Title, ProjectTime, Unnamed, FirstPrompt };

// "stale", "large", "has_subagents", "unknown_project"; "title", "projectTime", "unnamed",
// "firstPrompt".
[[nodiscard]] std::string_view to_text(RiskBadge badge);
[[nodiscard]] std::string_view to_text(DisplayTitleSource source);
// One of the four texts; any other fails naming all four.
[[nodiscard]] Result<DisplayTitleSource, std::string>
display_title_source_from_text(std::string_view text);

struct SessionContinuityCandidate {
  std::string id;
  SessionSourceRef source_ref;
  std::string tool_label;
  std::optional<std::string> title;
  std::optional<std::string> project_hint;
  std::optional<std::int64_t> updated_ms;
  std::optional<std::uint64_t> wire_lines;
  std::uint64_t wire_bytes = 0;
  std::vector<RiskBadge> risk_badges;
  std::string display_title;
  DisplayTitleSource display_title_source = DisplayTitleSource::Unnamed;
  std::optional<std::string> model;
  std::optional<std::string> provider;

  friend bool operator==(const SessionContinuityCandidate&,
                         const SessionContinuityCandidate&) = default;
};

// Every key in the wire order, null for an absent value.
[[nodiscard]] json::Json to_json(const SessionContinuityCandidate& candidate);

// The candidates of the user's home folder, through the cache; "无法定位用户主目录" without one.
[[nodiscard]] Result<std::vector<SessionContinuityCandidate>, std::string>
list_candidates(const ContinuityFilter& filter);
// The same under `home`, the cache's ages and the candidates' relative times read from `clock`.
[[nodiscard]] Result<std::vector<SessionContinuityCandidate>, std::string>
list_candidates_in(const std::filesystem::path& home, const ContinuityFilter& filter,
                   const vintrel::Clock& clock);
// The full sorted list for the filter (before `limit`), listed afresh, `now_ms` the wall time.
[[nodiscard]] Result<std::vector<SessionContinuityCandidate>, std::string>
list_candidates_uncached(const std::filesystem::path& home, const ContinuityFilter& filter,
                         std::int64_t now_ms);

// The candidate of one listed session at wall time `now_ms`.
[[nodiscard]] SessionContinuityCandidate candidate_from_summary(const SessionSummary& summary,
                                                                std::int64_t now_ms);

// "刚刚", "{}分钟前", "{}小时前", "昨天" (in the interface language) or the local "%m-%d" of the
// update; empty without an update time or for one in the future.
[[nodiscard]] std::string relative_time_text(std::optional<std::int64_t> updated_ms,
                                             std::int64_t now_ms);

// True when a file with the extension "jsonl" lies in `dir` or a folder below it, links followed,
// searching down to depth 8 (`depth` is the depth of `dir` itself).
[[nodiscard]] bool dir_has_jsonl(const std::filesystem::path& dir, unsigned depth);

// Entries in the candidate cache now; for tests of its bound.
[[nodiscard]] std::size_t candidate_cache_size();

}  // namespace kelvane::session_continuity
