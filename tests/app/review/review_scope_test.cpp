// The measured side of a code review: the scopes the front end names, its changed files, the size
// limits and their reasons, and the one-shot authorisation of an oversized review.
#include "app/review/review_scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/workspace/diff_scope.h"
#include "engine/toolkit/json.h"

namespace kelvane::review {
namespace {

using vintrel::json::Json;
using workspace::DiffScope;

TEST(DiffScopeTest, ReadsEachKindAndRefusesWhatIsNotOne) {
  struct Case {
    std::string_view json;
    std::optional<DiffScope> scope;  // none: refused
  };
  // The "kind" field selects the scope and unknown extra fields are ignored. A branch or commit
  // also needs its own field as a text, so a missing branch or the number 7 as sha is refused. The
  // bare text "staged" is refused too, even though it names a kind, because the scope must be an
  // object.
  const Case cases[] = {
      {R"({"kind":"lastTurn"})", DiffScope{DiffScope::LastTurn{}}},
      {R"({"kind":"unstaged","extra":1})", DiffScope{DiffScope::Unstaged{}}},
      {R"({"kind":"staged"})", DiffScope{DiffScope::Staged{}}},
      {R"({"kind":"branch","branch":"main"})", DiffScope{DiffScope::Branch{"main"}}},
      {R"({"kind":"commit","sha":"0123abc"})", DiffScope{DiffScope::Commit{"0123abc"}}},
      {R"({"kind":"branch"})", std::nullopt},
      {R"({"kind":"commit","sha":7})", std::nullopt},
      {R"({"kind":"everything"})", std::nullopt},
      {R"({"branch":"main"})", std::nullopt},
      {R"("staged")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto scope = vintrel::json::decode<DiffScope>(Json::parse(c.json), "scope");
    if (c.scope) {
      ASSERT_TRUE(scope) << scope.error().message;
      EXPECT_EQ(*scope, *c.scope);
    } else {
      ASSERT_FALSE(scope);
      // Each refusal, whatever its cause, must name the type that could not be read.
      EXPECT_NE(scope.error().message.find("internally tagged enum DiffScope"), std::string::npos)
          << scope.error().message;
    }
  }
}

TEST(SessionFilesTest, BothFormsAreReadAndGroupedByFolderInTheirOrder) {
  // An entry may be an object or an array; the array form gives the folder, the path and the kind
  // by position. Both forms are mixed in one list here, and the extra field "x" is ignored.
  auto files = vintrel::json::decode<std::vector<ProjectSessionFile>>(
      Json::parse(R"([{"folderId":"f1","relPath":"b.rs","kind":"modified","x":0},
                      ["f2","a.rs","created"],
                      {"folderId":null,"relPath":"loose.txt","kind":"modified"},
                      [null,"other.txt","deleted"],
                      {"folderId":"f1","relPath":"a.rs","kind":"created"}])"),
      "sessionFiles");
  ASSERT_TRUE(files) << files.error().message;
  const GroupedSessionFiles grouped = group_session_files(*files);
  ASSERT_EQ(grouped.size(), 3u);
  // Files keep the order in which they arrived and are not sorted, so b.rs stays ahead of a.rs
  // although another folder's entry came between them.
  EXPECT_EQ(grouped.at("f1"),
            (std::vector<SessionFile>{{"b.rs", "modified"}, {"a.rs", "created"}}));
  EXPECT_EQ(grouped.at("f2"), (std::vector<SessionFile>{{"a.rs", "created"}}));
  // Files without a folder, given as null in either form, are collected under the empty key.
  EXPECT_EQ(grouped.at(""),
            (std::vector<SessionFile>{{"loose.txt", "modified"}, {"other.txt", "deleted"}}));

  // Neither form may leave a field out: the object lacks its path and the array has two of its
  // three values.
  for (const char* bad : {R"([{"folderId":"f1","kind":"modified"}])", R"([["f1","a.rs"]])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(vintrel::json::decode<std::vector<ProjectSessionFile>>(Json::parse(bad), "s"));
  }
}

TEST(CheckScopeTest, CountsChangedLinesButNotFileHeaders) {
  struct Case {
    std::string_view line;
    bool counted;
  };
  // A line counts if it starts with a plus or minus, unless it starts with three of the same,
  // which marks a file header. So "++twice" counts, while "++++x" is taken for a header.
  const Case cases[] = {
      {"+added", true},      {"-removed", true},     {"+", true},
      {"-", true},           {"++twice", true},      {"--x", true},
      {"+++ b/a.rs", false}, {"--- a/a.rs", false},  {"++++x", false},
      {" context", false},   {"@@ -1 +1 @@", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(changed_lines(std::string(c.line) + "\n"), c.counted ? 1u : 0u);
  }
  EXPECT_EQ(changed_lines("+a\n-b\n+c"), 3u) << "the last line needs no line feed";
}

TEST(CheckScopeTest, EachExceededLimitAddsItsReasonInOrder) {
  // Builds a snapshot with the given number of changed lines, each "+x" and a line feed, three
  // bytes in all, then pads it with blanks to the wanted size. The padding starts a line with a
  // blank, so it adds bytes but no changed line. A size below that of the lines has no effect:
  // 4001 lines take 12003 bytes, whatever the 10 asks for.
  const auto snapshot = [](std::uint64_t files, std::size_t lines, std::size_t bytes) {
    ReviewSnapshot s;
    s.changed_files = files;
    for (std::size_t i = 0; i < lines; ++i) s.diff += "+x\n";
    if (s.diff.size() < bytes) s.diff += std::string(bytes - s.diff.size(), ' ');
    return s;
  };
  struct Case {
    std::string_view name;
    ReviewSnapshot snapshot;
    std::optional<std::string> reason;
  };
  // A limit is exceeded only above its value, so 40 files, 4000 lines and 400000 bytes still pass
  // together. Sizes are shown in whole units of 1024 bytes, rounded down: 409600 gives 400, 500000
  // gives 488, and the limit of 400000 itself reads as 390.
  const Case cases[] = {
      {"exactly at every limit", snapshot(40, 4000, 400000), std::nullopt},
      {"one file too many", snapshot(41, 1, 10), "41 个文件（上限 40）"},
      {"one line too many", snapshot(1, 4001, 10), "4001 行改动（上限 4000）"},
      {"400 KB of diff", snapshot(1, 0, 409600), "diff 约 400 KB（上限 390 KB）"},
      {"over all three", snapshot(50, 5000, 500000),
       "50 个文件（上限 40）、5000 行改动（上限 4000）、diff 约 488 KB（上限 390 KB）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exceeded = check_scope(c.snapshot, kReviewLimits);
    ASSERT_EQ(exceeded.has_value(), c.reason.has_value());
    // Within the limits there is no result to compare, and reading its fields would be invalid.
    if (!exceeded) continue;
    EXPECT_EQ(exceeded->reason, *c.reason);
    EXPECT_EQ(exceeded->files, c.snapshot.changed_files);
    EXPECT_EQ(exceeded->diff_bytes, c.snapshot.diff.size());
  }
}

TEST(ReviewAuthorizationTest, OnlyTheSameSessionTokenAndDiffConsumeItAndOnlyOnce) {
  auto auth = ReviewAuthorization::issue("s1", "rev-1", "hash");
  // The three mismatches, one for each part, come before the matching call on purpose: a refused
  // attempt must not use up the authorisation.
  EXPECT_FALSE(auth->consume("s2", "rev-1", "hash"));
  EXPECT_FALSE(auth->consume("s1", "rev-2", "hash"));
  EXPECT_FALSE(auth->consume("s1", "rev-1", "other"));
  EXPECT_TRUE(auth->consume("s1", "rev-1", "hash"));
  EXPECT_FALSE(auth->consume("s1", "rev-1", "hash"));

  // Checking and marking as used have to be a single step, otherwise two of the eight threads
  // could both find it unused. The counter is atomic because the threads add to it at the same
  // time.
  auto raced = ReviewAuthorization::issue("s1", "rev-1", "hash");
  std::atomic<int> wins = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { wins += raced->consume("s1", "rev-1", "hash") ? 1 : 0; });
  }
  // All threads must have ended before the count is read, and a joinable std::thread that is
  // destroyed ends the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace kelvane::review
