/*
 * Turns the sessions of one tool or of the whole supported set into candidates for continuation,
 * each with a display title and risk badges, filtered and sorted newest first. A request enters
 * through `list_candidates`, which finds the home directory, and `list_candidates_in`, which
 * answers from a process-wide cache or falls back to `list_candidates_uncached`. The uncached path
 * lists, filters, builds and sorts. The cache holds complete lists, and a limit is applied to the
 * caller's copy afterwards. One mutex guards the cache and is not held while sessions are listed.
 */
#include "app/session_continuity/candidates.h"

#include <ctime>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "app/agent_assets/family_names.h"
#include "app/app_home/app_home.h"
#include "app/general_workspace/topic.h"
#include "app/session_continuity/artifact_id.h"
#include "app/session_handoff/session_listing.h"
#include "app/session_handoff/titles.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_continuity {
namespace {

namespace fs = std::filesystem;
using vintrel::Err;
using vintrel::i18n::t;
using vintrel::i18n::t_format;
using vintrel::i18n::TextKey;
using vintrel::text::fill_text;

constexpr std::string_view kTitleSeparator = " \u00b7 ";
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kTwoDaysMs = 172'800'000;

// Indexed by the numeric value of `RiskBadge`, so the order here must follow the enumerators.
constexpr std::array<std::string_view, 4> kBadgeTexts = {"stale", "large", "has_subagents",
                                                         "unknown_project"};
// Indexed by the numeric value of `DisplayTitleSource` and searched for the reverse conversion, so
// reordering it would break both directions at once.
constexpr std::array<std::string_view, 4> kTitleSourceTexts = {"title", "projectTime", "unnamed",
                                                               "firstPrompt"};

// The key is the filter exactly as received: an absent value differs from an empty text, and
// neither trimming nor lowering applies. `limit` is not part of it. The interface language is,
// since the display titles are written in it.
using CacheKey = std::tuple<vintrel::i18n::Locale, std::string, std::optional<std::string>,
                            std::optional<std::string>, std::optional<std::string>>;

// `stored` is taken from `Clock::now()`, not from wall time, and is only ever compared with
// another `now()`.
struct CacheEntry {
  vintrel::TimePoint stored;
  std::vector<SessionContinuityCandidate> candidates;
};

struct Cache {
  std::mutex mutex;
  std::map<CacheKey, CacheEntry> entries;
};

// Returns the shared instance without locking it; a caller must hold `mutex` while it touches
// `entries`.
Cache& cache() {
  static Cache instance;
  return instance;
}

// Clamps instead of wrapping. Subtraction overflows upwards only for a negative `b`: 0 minus the
// smallest 64-bit value gives the maximum, so an absurdly old timestamp still counts as old rather
// than as lying in the future.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// Milliseconds since the epoch; a clock set before 1970 yields 0.
std::int64_t wall_ms(const vintrel::Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
          .count();
  return std::max<std::int64_t>(ms, 0);
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || vintrel::utf8::trim(*text).empty();
}

// Looks in the `subagents` folder beside the session file, nested folders included.
bool claude_has_subagents(const fs::path& source) {
  if (!source.has_parent_path()) return false;
  return dir_has_jsonl(source.parent_path() / "subagents", 0);
}

// Here the source path is itself the session folder. An agent counts when its own folder under
// `agents` directly holds a `wire.jsonl`; `main` is left out, so a session with just that one
// agent has no subagents.
bool kimi_has_subagents(const fs::path& session_dir) {
  for (const fs::directory_entry& entry : session_handoff::list_folder(session_dir / "agents")) {
    std::error_code error;
    if (!entry.is_directory(error) || entry.path().filename() == "main") continue;
    if (fs::is_regular_file(entry.path() / "wire.jsonl", error)) return true;
  }
  return false;
}

bool has_subagents(const SessionSummary& summary) {
  if (summary.tool == "claude") return claude_has_subagents(fs::path(summary.source_path));
  if (summary.tool == "kimi-code") return kimi_has_subagents(fs::path(summary.source_path));
  return false;
}

// Only the field is lowered here, so the needle must already be. An absent needle accepts
// everything, while an empty one still rejects an absent field; this is why the cache key keeps
// the two apart.
bool contains_lowered(const std::optional<std::string>& field,
                      const std::optional<std::string>& needle) {
  if (!needle) return true;
  if (!field) return false;
  return general_workspace::unicode_lower(*field).find(*needle) != std::string::npos;
}

std::optional<std::string> lowered(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return general_workspace::unicode_lower(*text);
}

}  // namespace

Result<ContinuityFilter, std::string> continuity_filter_from_json(const json::Json& value) {
  if (!value.is_object()) return Err(std::string("invalid type: expected struct ContinuityFilter"));
  json::ObjectReader object(value, "$");
  ContinuityFilter filter{.tool = object.optional<std::string>("tool"),
                          .project_hint = object.optional<std::string>("projectHint"),
                          .query = object.optional<std::string>("query"),
                          .limit = object.optional<std::uint64_t>("limit")};
  // The values read above count only once `finish` succeeds; its failure is reduced to the message
  // text.
  auto done = object.finish(std::move(filter));
  if (!done) return Err(std::move(done).error().message);
  return std::move(done).value();
}

// `at` throws for a value outside the table instead of reading past its end.
std::string_view to_text(RiskBadge badge) {
  return kBadgeTexts.at(static_cast<std::size_t>(badge));
}

std::string_view to_text(DisplayTitleSource source) {
  return kTitleSourceTexts.at(static_cast<std::size_t>(source));
}

// Inverse of `to_text`, matching exactly and case-sensitively. The names in the error text are
// written out by hand and have to be kept in step with the table.
Result<DisplayTitleSource, std::string> display_title_source_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kTitleSourceTexts.size(); ++i) {
    if (kTitleSourceTexts[i] == text) return static_cast<DisplayTitleSource>(i);
  }
  return Err(fill_text("unknown variant `{}`, expected one of `title`, `projectTime`, `unnamed`, "
                       "`firstPrompt`",
                       {text}));
}

json::Json to_json(const SessionContinuityCandidate& candidate) {
  json::Json badges = json::Json::array();
  for (const RiskBadge badge : candidate.risk_badges) badges.push_back(to_text(badge));
  json::Json out = json::Json::object();
  out["id"] = candidate.id;
  out["sourceRef"] = session_handoff::to_json(candidate.source_ref);
  out["toolLabel"] = candidate.tool_label;
  out["title"] = json::or_null(candidate.title);
  out["projectHint"] = json::or_null(candidate.project_hint);
  out["updatedMs"] = json::or_null(candidate.updated_ms);
  out["wireLines"] = json::or_null(candidate.wire_lines);
  out["wireBytes"] = candidate.wire_bytes;
  out["riskBadges"] = std::move(badges);
  out["displayTitle"] = candidate.display_title;
  out["displayTitleSource"] = to_text(candidate.display_title_source);
  out["model"] = json::or_null(candidate.model);
  out["provider"] = json::or_null(candidate.provider);
  return out;
}

// Empty for an unknown time or one in the future. Units are truncated: an age of 5,400,000 ms (90
// minutes) gives 1 hour.
std::string relative_time_text(std::optional<std::int64_t> updated_ms, std::int64_t now_ms) {
  if (!updated_ms) return {};
  const std::int64_t age = saturating_sub(now_ms, *updated_ms);
  if (age < 0) return {};
  if (age < kMinuteMs) return std::string(t(TextKey::ContinuityJustNow));
  if (age < kHourMs) {
    return t_format(TextKey::ContinuityMinutesAgo, {std::to_string(age / kMinuteMs)});
  }
  if (age < kDayMs) return t_format(TextKey::ContinuityHoursAgo, {std::to_string(age / kHourMs)});
  // Means 24 to 48 hours of elapsed time, not the previous calendar day.
  if (age < kTwoDaysMs) return std::string(t(TextKey::ContinuityYesterday));
  // Floor division, so that an instant before the epoch lands in the right second.
  std::int64_t seconds = *updated_ms / 1000;
  // For -1500 ms the division truncates to -1 with remainder -500, so the second becomes -2.
  if (*updated_ms % 1000 < 0) --seconds;
  const auto instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&instant, &local) == nullptr) return {};
  std::array<char, 16> out{};
  const std::size_t written = std::strftime(out.data(), out.size(), "%m-%d", &local);
  return std::string(out.data(), written);
}

// Stops at the first match. The depth limit also ends a walk through folder links that form a
// cycle, since `is_directory` follows symbolic links. Callers start at 0, so folders up to and
// including depth `kMaxSubagentScanDepth` are listed.
bool dir_has_jsonl(const fs::path& dir, unsigned depth) {
  if (depth > kMaxSubagentScanDepth) return false;
  for (const fs::directory_entry& entry : session_handoff::list_folder(dir)) {
    std::error_code error;
    if (entry.is_directory(error)) {
      if (dir_has_jsonl(entry.path(), depth + 1)) return true;
      continue;
    }
    if (entry.path().extension() == ".jsonl") return true;
  }
  return false;
}

SessionContinuityCandidate candidate_from_summary(const SessionSummary& summary,
                                                  std::int64_t now_ms) {
  SessionContinuityCandidate candidate{
      .id = artifact_id_for_parts(summary.tool, summary.source_path),
      .source_ref = session_handoff::source_ref_of(summary),
      .tool_label = std::string(agent_assets::family_display_name(summary.tool)),
      .title = summary.title,
      .project_hint = summary.project_hint,
      .updated_ms = summary.updated_ms,
      .wire_lines = summary.wire_lines,
      .wire_bytes = summary.wire_bytes,
      .risk_badges = {},
      .display_title = {},
      .display_title_source = DisplayTitleSource::Unnamed,
      .model = summary.model,
      .provider = summary.provider};
  // Reads the disk for the tools that have a subagent check, which makes building a candidate
  // costlier than filtering a summary.
  const bool subagents = has_subagents(summary);

  // A machine-made title is passed over for display, yet remains in `title` unchanged.
  if (summary.title && !session_handoff::looks_like_machine_title(*summary.title)) {
    candidate.display_title = *summary.title;
    candidate.display_title_source = DisplayTitleSource::Title;
  } else if (!is_blank(summary.project_hint)) {
    candidate.display_title = *summary.project_hint;
    candidate.display_title.append(kTitleSeparator);
    candidate.display_title.append(relative_time_text(summary.updated_ms, now_ms));
    candidate.display_title_source = DisplayTitleSource::ProjectTime;
  } else {
    candidate.display_title = std::string(kUnnamedTitle);
  }

  // An unknown update time earns no stale badge. Both limits are strict, so a session exactly at
  // the threshold is not marked.
  if (summary.updated_ms && saturating_sub(now_ms, *summary.updated_ms) > kStaleAfterMs) {
    candidate.risk_badges.push_back(RiskBadge::Stale);
  }
  if (summary.wire_bytes > kLargeWireBytes) candidate.risk_badges.push_back(RiskBadge::Large);
  if (subagents) candidate.risk_badges.push_back(RiskBadge::HasSubagents);
  if (is_blank(summary.project_hint)) candidate.risk_badges.push_back(RiskBadge::UnknownProject);
  return candidate;
}

Result<std::vector<SessionContinuityCandidate>, std::string>
list_candidates_uncached(const fs::path& home, const ContinuityFilter& filter,
                         std::int64_t now_ms) {
  std::vector<std::string> tools;
  if (filter.tool && !vintrel::utf8::trim(*filter.tool).empty()) {
    tools.emplace_back(vintrel::utf8::trim(*filter.tool));
  } else {
    tools.assign(session_handoff::SUPPORTED_TOOLS.begin(), session_handoff::SUPPORTED_TOOLS.end());
  }
  std::vector<SessionSummary> summaries;
  for (const std::string& tool : tools) {
    // A failure for one tool fails the whole listing; no partial result is returned.
    VINTREL_TRY(std::vector<SessionSummary> listed,
                session_handoff::list_sessions_in(home, tool, /*count_lines=*/false));
    summaries.insert(summaries.end(), std::make_move_iterator(listed.begin()),
                     std::make_move_iterator(listed.end()));
  }
  const std::optional<std::string> hint = lowered(filter.project_hint);
  const std::optional<std::string> query = lowered(filter.query);
  std::vector<SessionContinuityCandidate> candidates;
  for (const SessionSummary& summary : summaries) {
    // Filtering comes before the candidate is built, so rejected sessions cost no subagent scan.
    // Both conditions must hold.
    if (!contains_lowered(summary.project_hint, hint) || !contains_lowered(summary.title, query)) {
      continue;
    }
    candidates.push_back(candidate_from_summary(summary, now_ms));
  }
  // A missing time sorts as 0, behind every positive one. Stability keeps equal times in tool
  // order, then in listing order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.updated_ms.value_or(0) > b.updated_ms.value_or(0);
  });
  return candidates;
}

Result<std::vector<SessionContinuityCandidate>, std::string>
list_candidates_in(const fs::path& home, const ContinuityFilter& filter,
                   const vintrel::Clock& clock) {
  const CacheKey key{vintrel::i18n::current_locale(), home.string(), filter.tool,
                     filter.project_hint, filter.query};
  std::optional<std::vector<SessionContinuityCandidate>> hit;
  {
    std::lock_guard lock(cache().mutex);
    const auto found = cache().entries.find(key);
    // The age is floored to whole seconds before the inclusive comparison, so an entry lasts until
    // just under one second past `kCandidateCacheAge`.
    if (found != cache().entries.end() &&
        std::chrono::floor<std::chrono::seconds>(clock.now() - found->second.stored) <=
            kCandidateCacheAge) {
      // Copied under the lock, because another thread may clear the map as soon as it is released.
      hit = found->second.candidates;
    }
  }
  if (!hit) {
    // A failure returns here and is not cached, so the next call tries again. Relative times and
    // stale badges are fixed at this moment and stay as they are for the entry's lifetime.
    VINTREL_TRY(std::vector<SessionContinuityCandidate> listed,
                list_candidates_uncached(home, filter, wall_ms(clock)));
    // Two threads missing the same key may both list; the later insert replaces the earlier one.
    std::lock_guard lock(cache().mutex);
    // A full cache is emptied rather than trimmed, which bounds the map without tracking use.
    if (cache().entries.size() >= kCandidateCacheEntries) cache().entries.clear();
    cache().entries.insert_or_assign(key, CacheEntry{clock.now(), listed});
    hit = std::move(listed);
  }
  // Cutting the copy lets requests differing only in limit share an entry. A limit of 0 gives an
  // empty list.
  if (filter.limit && *filter.limit < hit->size()) {
    hit->resize(static_cast<std::size_t>(*filter.limit));
  }
  return std::move(*hit);
}

Result<std::vector<SessionContinuityCandidate>, std::string>
list_candidates(const ContinuityFilter& filter) {
  const auto home = app_home::home_dir();
  if (!home) return Err(std::string(session_handoff::kNoHomeText));
  return list_candidates_in(*home, filter, vintrel::Clock::real());
}

// Expired entries are counted too, since they stay until replaced or cleared.
std::size_t candidate_cache_size() {
  std::lock_guard lock(cache().mutex);
  return cache().entries.size();
}

}  // namespace kelvane::session_continuity
