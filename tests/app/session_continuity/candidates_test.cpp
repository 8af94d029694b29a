/*
 * Checks how sessions found under a home folder become continuity candidates: filtering and order,
 * the listing cache, display titles, risk badges and the JSON form. The `Candidates` fixture
 * writes a small set of sessions whose times are fixed relative to a manual clock, then lists them
 * through `list_candidates_in`, so ages and cache expiry are exact. The title, badge and subagent
 * tests skip the listing and hand a built `SessionSummary` to `candidate_from_summary` with
 * `kNowMs` as the present. Expected texts are Chinese until a test installs the English locale for
 * its scope.
 */
#include "app/session_continuity/candidates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_continuity/artifact_id.h"
#include "app/session_handoff/source_roots.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "tests/app/session_handoff/fixture_home.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/scoped_time_zone.h"

namespace kelvane::session_continuity {
namespace {

using session_handoff::fixtures::claude_line;
using session_handoff::fixtures::FixtureHome;
using session_handoff::fixtures::ruroz_message;

// 2023-11-14T22:13:20Z, the manual clock's wall start.
constexpr std::int64_t kNowMs = 1'700'000'000'000;

// Keeps the order of the listing, so comparing the ids checks the sorting as well as the
// selection.
std::vector<std::string> ids_of(const std::vector<SessionContinuityCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.source_ref.session_id);
  return out;
}

// Sessions of three sources: two Claude Code ones with known times, a Ruroz one, a Kelvane one
// without an update time and a Kelvane one with one.
void write_sources(const FixtureHome& home) {
  // Of the texts written here, this summary alone contains "demo", which the query case relies on
  // to single out `c1`.
  home.write(".claude/projects/-work-shop/c1.jsonl",
             R"({"type":"summary","summary":"my demo run","cwd":"/work/shop"})"
             "\n" +
                 claude_line("user", "fix the cart"));
  // The time is set after the write, because writing the file would move its modification time to
  // the real present. The ages of 1, 2, 3 and 5 seconds give `c1`, `k1`, `r1`, `c2`: the two
  // Claude Code sessions end up at opposite ends, so sources merely listed one after another would
  // fail.
  home.set_mtime_ms(".claude/projects/-work-shop/c1.jsonl", kNowMs - 1000);
  home.write(".claude/projects/-work-shop/c2.jsonl", claude_line("user", "other"));
  home.set_mtime_ms(".claude/projects/-work-shop/c2.jsonl", kNowMs - 5000);
  home.write(".ruroz/sessions/r1.jsonl", ruroz_message("user", "add an endpoint"));
  home.set_mtime_ms(".ruroz/sessions/r1.jsonl", kNowMs - 3000);
  const auto db = session_handoff::kelvane_db_under(home.path());
  // This session takes its time from the stored `updated_at`, not from a file's modification time.
  session_handoff::fixtures::add_kelvane_session(
      db, {.id = "k1", .working_dir = "/work/k", .name = "Kel", .updated_at = kNowMs - 2000});
}

class Candidates : public ::testing::Test {
 protected:
  Candidates() { write_sources(home_); }

  // A failed listing is recorded and turned into an empty list. The recorded failure matters for
  // the `limit 0` case, where an empty list is the right answer and would otherwise hide an error.
  std::vector<std::string> listed(const ContinuityFilter& filter) {
    auto candidates = list_candidates_in(home_.path(), filter, clock_);
    EXPECT_TRUE(candidates) << candidates.error();
    return candidates ? ids_of(*candidates) : std::vector<std::string>{};
  }

  FixtureHome home_;
  // Moving this clock ages cached entries without any waiting. A test that never advances it stays
  // at `kNowMs`.
  vintrel::ManualClock clock_;
};

TEST_F(Candidates, FiltersChooseSourcesAndSessions) {
  struct Case {
    std::string_view name;
    ContinuityFilter filter;
    std::vector<std::string> ids;
  };
  // An unset hint and an empty one differ: unset keeps `r1`, while "" removes it because that
  // session has no project. "SHO" is found in "shop" regardless of case but not in `/work/k`, so
  // `k1` goes. Limit 2 yields `c1` and `k1`, which come from different sources, so the cut is made
  // after the merge and sort and not per source.
  const Case cases[] = {
      {"every source, newest first", {}, {"c1", "k1", "r1", "c2"}},
      {"one source, trimmed", {.tool = "  claude  "}, {"c1", "c2"}},
      {"a blank tool lists all", {.tool = "   "}, {"c1", "k1", "r1", "c2"}},
      {"a query is matched ignoring case", {.query = "DEMO"}, {"c1"}},
      {"an empty hint drops sessions without one", {.project_hint = ""}, {"c1", "k1", "c2"}},
      {"a hint matches part of the project", {.project_hint = "SHO"}, {"c1", "c2"}},
      {"a limit keeps the newest", {.limit = 2}, {"c1", "k1"}},
      {"limit 0", {.limit = 0}, {}},
  };
  for (const Case& c : cases) {
    // All cases fail on the same line, so the trace is what tells which one it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.filter), c.ids);
  }
}

TEST_F(Candidates, AnUnsupportedToolFailsAndIsNotCached) {
  auto listed = list_candidates_in(home_.path(), {.tool = "cursor"}, clock_);
  ASSERT_FALSE(listed);
  // The full text must equal what the handoff code produces, so both features report an unknown
  // tool in the same words.
  EXPECT_EQ(listed.error(), session_handoff::unsupported_tool_error("cursor"));
}

TEST_F(Candidates, TheCacheServesOneFilterFor59Seconds) {
  // This call fills the cache entry and has to come before `r2` is written, or the entry would
  // already contain it.
  EXPECT_EQ(listed({.tool = "ruroz"}), std::vector<std::string>{"r1"});
  home_.write(".ruroz/sessions/r2.jsonl", ruroz_message("user", "new"));
  // A time equal to the clock's start makes `r2` newer than `r1`, which is 3 seconds older, so a
  // fresh listing puts it first.
  home_.set_mtime_ms(".ruroz/sessions/r2.jsonl", kNowMs);
  clock_.advance(std::chrono::milliseconds(59'999));
  // Another limit shares the entry; another text of the tool does not.
  EXPECT_EQ(listed({.tool = "ruroz", .limit = 5}), std::vector<std::string>{"r1"});
  // The trailing blank selects the same source but looks up a different entry, so this call reads
  // the folder again. Its result also proves that `r2` could be found all along and that the
  // answer before it came from the cache.
  EXPECT_EQ(listed({.tool = "ruroz "}), (std::vector<std::string>{"r2", "r1"}));
  // The first entry is now exactly 60,000 ms old and no longer served. The hit at 59,999 ms did
  // not renew it: age counts from the listing that filled the entry.
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(listed({.tool = "ruroz"}), (std::vector<std::string>{"r2", "r1"}));
}

TEST_F(Candidates, AListingIsNotServedInAnotherLanguage) {
  home_.write(".ruroz/sessions/r2.jsonl", ruroz_message("user", "one"));
  home_.set_mtime_ms(".ruroz/sessions/r2.jsonl", kNowMs - 1000);
  // Both calls use the same filter at the same clock time, so the first entry is still fresh at
  // the second call. The title can only change if the language takes part in the lookup.
  const auto title_of_r2 = [this] {
    auto candidates = list_candidates_in(home_.path(), {.tool = "ruroz"}, clock_);
    EXPECT_TRUE(candidates) << candidates.error();
    // The conditional yields a temporary vector that the range-for keeps alive for the whole loop,
    // so a failed listing simply gives no iterations.
    for (const auto& c : candidates ? *candidates : std::vector<SessionContinuityCandidate>{}) {
      if (c.source_ref.session_id == "r2") return c.display_title;
    }
    // Differs from both expected titles, so a listing without `r2` fails the test.
    return std::string("(not listed)");
  };
  EXPECT_EQ(title_of_r2(), "未命名会话");
  // Stays in force to the end of the test, so the call below runs in English.
  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  EXPECT_EQ(title_of_r2(), "Unnamed session");
}

TEST_F(Candidates, TheCacheIsEmptiedWhenFull) {
  // Each number gives a different query and so a different entry, one more than the cache may
  // hold. No ZCode session exists in this home, so the lists are empty, yet they succeed and are
  // cached too.
  for (std::size_t i = 0; i < kCandidateCacheEntries + 1; ++i) {
    (void)listed({.tool = "zcode", .query = std::to_string(i)});
  }
  EXPECT_LE(candidate_cache_size(), kCandidateCacheEntries);
  // The upper bound alone would also hold for a cache that stores nothing.
  EXPECT_GE(candidate_cache_size(), 1U);
}

TEST_F(Candidates, ACandidateCarriesItsIdLabelAndWireForm) {
  auto listed = list_candidates_in(home_.path(), {.tool = "kelvane"}, clock_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1U);
  const SessionContinuityCandidate& k = listed->front();
  // The id follows from the tool and the source path alone, so the same session can be recognised
  // again in a later listing.
  EXPECT_EQ(k.id, artifact_id_for_parts("kelvane", k.source_ref.source_path));
  EXPECT_EQ(k.tool_label, "Kelvane");
  const json::Json wire = to_json(k);
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison below fixes the order of the fields in the
  // output, not just their names.
  for (const auto& [key, value] : wire.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "sourceRef", "toolLabel", "title", "projectHint",
                                      "updatedMs", "wireLines", "wireBytes", "riskBadges",
                                      "displayTitle", "displayTitleSource", "model", "provider"}));
  EXPECT_EQ(wire["displayTitleSource"], "title");
  // A missing model is written as null with its key present, so a reader can count on the field.
  EXPECT_TRUE(wire["model"].is_null());
  // Inside `sourceRef` the names are in snake case, unlike the camel case of the object around it.
  EXPECT_EQ(wire["sourceRef"]["session_id"], "k1");
}

// The fields of a listed session that titles and badges read.
struct Shape {
  // Whatever a case leaves out stays empty or zero, so each case spells out just the values that
  // lead to its result.
  std::optional<std::string> project_hint = std::nullopt;
  std::optional<std::string> title = std::nullopt;
  std::optional<std::int64_t> updated_ms = std::nullopt;
  std::uint64_t wire_bytes = 0;
};

// Fields not set here, such as the session id, keep the defaults of `SessionSummary`.
SessionSummary summary_of(std::string_view tool, std::string source_path, const Shape& shape) {
  SessionSummary summary;
  summary.tool = std::string(tool);
  summary.source_path = std::move(source_path);
  summary.project_hint = shape.project_hint;
  summary.title = shape.title;
  summary.updated_ms = shape.updated_ms;
  summary.wire_bytes = shape.wire_bytes;
  return summary;
}

TEST(CandidateTitles, DisplayTitleAndBadgesFollowTheSummary) {
  // The three-day case prints a local date. `kNowMs` is 22:13:20 UTC, so a zone two hours ahead
  // would already show 11-12 instead of 11-11.
  testing::ScopedTimeZone zone("UTC0");
  struct Case {
    std::string_view name;
    Shape summary;
    std::string title;
    DisplayTitleSource source;
    // Order counts in this comparison. Both limits are exclusive: 30 days are 2,592,000,000 ms and
    // 5 MiB are 5,242,880 bytes, and a badge appears one unit above. The smallest possible time
    // must still count as stale, although subtracting it from the present directly would overflow
    // a signed 64-bit integer.
    std::vector<RiskBadge> badges;
  };
  // Turns an age into a time. A negative age lies in the future: `at(-5)` is 5 ms after `kNowMs`,
  // and the title then shows no time after the separator.
  const auto at = [](std::int64_t age_ms) {
    return std::optional<std::int64_t>(kNowMs - age_ms);
  };
  // A real title wins, a machine title or none falls back to project and age, and without a usable
  // project the session is unnamed. Ages are cut, not rounded: 5,400,000 ms are 1.5 hours and show
  // as 1 hour, and 3,599,999 ms are one short of an hour and show as 59 minutes. 25 hours read as
  // yesterday, and three days as a date.
  const Case cases[] = {
      {"an own title",
       {.project_hint = "demo", .title = "Fix cart", .updated_ms = at(0)},
       "Fix cart",
       DisplayTitleSource::Title,
       {}},
      {"a machine title gives way to the project",
       {.project_hint = "demo", .title = "session-4f2a", .updated_ms = at(30'000)},
       "demo · 刚刚",
       DisplayTitleSource::ProjectTime,
       {}},
      {"90 minutes",
       {.project_hint = "demo", .updated_ms = at(5'400'000)},
       "demo · 1小时前",
       DisplayTitleSource::ProjectTime,
       {}},
      {"59 minutes",
       {.project_hint = "demo", .updated_ms = at(3'599'999)},
       "demo · 59分钟前",
       DisplayTitleSource::ProjectTime,
       {}},
      {"25 hours",
       {.project_hint = "demo", .updated_ms = at(90'000'000)},
       "demo · 昨天",
       DisplayTitleSource::ProjectTime,
       {}},
      {"three days, a local date",
       {.project_hint = "demo", .updated_ms = at(259'200'000)},
       "demo · 11-11",
       DisplayTitleSource::ProjectTime,
       {}},
      {"no update time", {.project_hint = "demo"}, "demo · ", DisplayTitleSource::ProjectTime, {}},
      {"an update in the future",
       {.project_hint = "demo", .updated_ms = at(-5)},
       "demo · ",
       DisplayTitleSource::ProjectTime,
       {}},
      {"a blank hint",
       {.project_hint = "  "},
       "未命名会话",
       DisplayTitleSource::Unnamed,
       {RiskBadge::UnknownProject}},
      {"exactly 30 days is not stale",
       {.project_hint = "p", .title = "T", .updated_ms = at(2'592'000'000)},
       "T",
       DisplayTitleSource::Title,
       {}},
      {"a millisecond more is",
       {.project_hint = "p", .title = "T", .updated_ms = at(2'592'000'001)},
       "T",
       DisplayTitleSource::Title,
       {RiskBadge::Stale}},
      {"5 MiB is not large",
       {.project_hint = "p", .title = "T", .wire_bytes = 5'242'880},
       "T",
       DisplayTitleSource::Title,
       {}},
      {"every badge in order",
       {.title = "T",
        .updated_ms = std::numeric_limits<std::int64_t>::min(),
        .wire_bytes = 5'242'881},
       "T",
       DisplayTitleSource::Title,
       {RiskBadge::Stale, RiskBadge::Large, RiskBadge::UnknownProject}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither the path nor a file behind it has to exist: title and badges here come from the
    // summary's own fields.
    const SessionSummary summary = summary_of("ruroz", "/nowhere/r.jsonl", c.summary);
    const SessionContinuityCandidate candidate = candidate_from_summary(summary, kNowMs);
    EXPECT_EQ(candidate.display_title, c.title);
    EXPECT_EQ(candidate.display_title_source, c.source);
    EXPECT_EQ(candidate.risk_badges, c.badges);
    // The original title is passed on untouched even when it is not displayed, so "session-4f2a"
    // remains in `title` next to a project-time display title.
    EXPECT_EQ(candidate.title, summary.title);
  }
}

TEST(CandidateTitles, TheirWordsAreInTheInterfaceLanguage) {
  testing::ScopedTimeZone zone("UTC0");
  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  struct Case {
    Shape summary;
    std::string title;
  };
  // The same ages as in the Chinese table, so the two tests together show that the language
  // changes the words but not the thresholds. The month-day form is the same in both.
  const Case cases[] = {
      {{.project_hint = "demo", .updated_ms = kNowMs - 30'000}, "demo · just now"},
      {{.project_hint = "demo", .updated_ms = kNowMs - 3'599'999}, "demo · 59 min ago"},
      {{.project_hint = "demo", .updated_ms = kNowMs - 5'400'000}, "demo · 1 h ago"},
      {{.project_hint = "demo", .updated_ms = kNowMs - 90'000'000}, "demo · yesterday"},
      {{.project_hint = "demo", .updated_ms = kNowMs - 259'200'000}, "demo · 11-11"},
      {{.project_hint = " "}, "Unnamed session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const SessionSummary summary = summary_of("ruroz", "/nowhere/r.jsonl", c.summary);
    EXPECT_EQ(candidate_from_summary(summary, kNowMs).display_title, c.title);
  }
}

TEST(CandidateSubagents, FoldersOfSubagentWiresGiveTheBadge) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    // These are views, so the strings `deep8` and `deep9` must outlive the table.
    std::vector<std::string_view> files;  // below the session's folder
    bool badge;
  };
  // Eight folders lie between `subagents` and the file here and nine in the next string, one on
  // either side of the search depth.
  const std::string deep8 = "subagents/1/2/3/4/5/6/7/8/a.jsonl";
  const std::string deep9 = "subagents/1/2/3/4/5/6/7/8/9/a.jsonl";
  const Case cases[] = {
      {"a Claude Code subagent", "claude", {"subagents/a/b.jsonl"}, true},
      {"the extension is case-sensitive", "claude", {"subagents/a/b.JSONL"}, false},
      {"the eighth level counts", "claude", {deep8}, true},
      {"the ninth does not", "claude", {deep9}, false},
      {"only the main Kimi Code agent", "kimi-code", {"s/agents/main/wire.jsonl"}, false},
      {"a Kimi Code task agent",
       "kimi-code",
       {"s/agents/main/wire.jsonl", "s/agents/task-1/wire.jsonl"},
       true},
      {"an agent folder without a wire", "kimi-code", {"s/agents/task-2/notes.txt"}, false},
      {"other sources never", "ruroz", {"subagents/a/b.jsonl"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so a subagent file from an earlier case cannot produce the badge
    // in a later one.
    FixtureHome home;
    for (const std::string_view file : c.files) home.write(file, "{}\n");
    // A Claude Code reference names a file, and its `subagents` folder is looked for beside it;
    // `main.jsonl` itself is never written. A Kimi Code reference names the session folder, hence
    // the `s/` in front of those files.
    const SessionSummary summary =
        summary_of(c.tool,
                   c.tool == "kimi-code" ? (home.path() / "s").string()
                                         : (home.path() / "main.jsonl").string(),
                   {.project_hint = "p", .title = "T"});
    const auto badges = candidate_from_summary(summary, kNowMs).risk_badges;
    // With a project hint set and neither a time nor a size, no other badge can join in, so the
    // list is expected to hold just this one.
    EXPECT_EQ(badges == std::vector<RiskBadge>{RiskBadge::HasSubagents}, c.badge);
  }
}

TEST(CandidateWire, FilterAndTitleSourceTexts) {
  // A null tool counts as not given and the unknown key `other` is ignored. Comparing whole
  // filters also shows that nothing else was set.
  auto filter = continuity_filter_from_json(
      json::Json::parse(R"({"tool":null,"projectHint":"p","limit":3,"other":1})"));
  ASSERT_TRUE(filter) << filter.error();
  EXPECT_EQ(*filter, (ContinuityFilter{.project_hint = "p", .limit = 3}));
  // A negative limit must be refused, since converting it to an unsigned count would turn it into
  // a huge one.
  EXPECT_FALSE(continuity_filter_from_json(json::Json::parse(R"({"limit":-1})")));
  for (const auto source : {DisplayTitleSource::Title, DisplayTitleSource::ProjectTime,
                            DisplayTitleSource::Unnamed, DisplayTitleSource::FirstPrompt}) {
    EXPECT_EQ(display_title_source_from_text(to_text(source)), source);
  }
  // The texts are case-sensitive: "title" is accepted but "Title" is not. The error has to list
  // the accepted spellings, checked here by one of them.
  auto unknown = display_title_source_from_text("Title");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("`firstPrompt`"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::session_continuity
