// The findings a user sees: which changed file a finding is about, the priorities, the order and
// the cut, and the summary line that heads a review's conclusion.
#include "app/review/review_findings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"

namespace kelvane::review {
namespace {

using vintrel::tools::Finding;

// Each path gets folder "f1" and a stamp spelled from the path itself, so a test can tell from a
// stamp alone which entry a finding was matched to. The order of the paths is kept, and it
// matters: a finding takes the first entry that matches it.
ReviewRepoSnapshot repo_of(std::vector<std::string> paths) {
  ReviewRepoSnapshot repo;
  for (const std::string& path : paths) repo.stamps.push_back({"f1", path, "stamp-of-" + path});
  return repo;
}

Finding finding(std::string path, std::string priority = "P1", float confidence = 0.5f,
                std::string title = "t") {
  Finding made;
  made.title = std::move(title);
  made.file_path = std::move(path);
  made.priority = std::move(priority);
  made.confidence = confidence;
  return made;
}

TEST(ReviewFindingsTest, PrioritiesAreNormalisedToFourLevels) {
  struct Case {
    std::string_view text;
    std::string_view priority;
  };
  // Case and surrounding blanks do not count, so " p2\t" reads as P2. Whatever is left that is not
  // exactly P0 to P3 falls to the lowest level, including the empty text, "P4" and a blank inside,
  // as in "P 1".
  const Case cases[] = {{"P0", "P0"},   {"p1 ", "P1"}, {" p2\t", "P2"}, {"P3", "P3"},
                        {"high", "P3"}, {"", "P3"},    {"P4", "P3"},    {"P 1", "P3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(normalize_priority(c.text), c.priority);
  }
}

TEST(ReviewFindingsTest, AFindingMatchesTheChangedFileItsPathEndsWith) {
  struct Case {
    std::string_view changed;
    std::string_view finding;
    bool matches;
  };
  // Backslashes count as slashes on both sides and leading "./" parts may repeat. Beyond equality,
  // the finding's path may only be longer, and the extra part must end at a slash: "x/src/a.rs"
  // matches "src/a.rs", "xsrc/a.rs" does not, and the bare "a.rs" is too short to name it.
  const Case cases[] = {
      {"src/a.rs", "src/a.rs", true},     {"src/a.rs", "./src/a.rs", true},
      {"src/a.rs", "././src/a.rs", true}, {"src/a.rs", "/Users/me/proj/src/a.rs", true},
      {"src/a.rs", "src\\a.rs", true},    {"src\\a.rs", "src/a.rs", true},
      {"src/a.rs", "x/src/a.rs", true},   {"src/a.rs", "xsrc/a.rs", false},
      {"src/a.rs", "src/a.rsx", false},   {"src/a.rs", "a.rs", false},
      {"a.rs", "lib/a.rs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.changed) + " / " + std::string(c.finding));
    EXPECT_EQ(finding_path_matches(c.changed, c.finding), c.matches);
  }
}

TEST(ReviewFindingsTest, KeptFindingsTakeTheirStampsPathAndAreOrdered) {
  const ReviewRepoSnapshot repo = repo_of({"a.rs", "lib/a.rs", "src/b.rs"});
  // The findings are deliberately out of order, and the paths are spelled in the different ways a
  // model may write them. Only "elsewhere/b.rs" ends with none of the three changed paths, so six
  // of the seven are kept although it has the top priority and full confidence.
  const std::vector<Finding> found = {
      finding("./src/b.rs", "P2", 0.5f, "relative"),
      finding("elsewhere/b.rs", "P0", 1.0f, "not changed"),
      finding("lib/a.rs", "p0", 0.4f, "first stamp wins"),
      finding("src\\b.rs", "P1", 0.4f, "low"),
      finding("/Users/me/proj/src/b.rs", "P1", 0.9f, "high"),
      finding("a.rs", "urgent", 0.7f, "urgent"),
      finding("src/b.rs", "P1", 0.4f, "low, later"),
  };
  const CountedFindings counted = postprocess_counted(found, repo, kShownFindings);
  EXPECT_EQ(counted.total, 6u) << "the finding about an unchanged file is not counted";
  std::vector<std::string> titles;
  for (const ReviewFinding& kept : counted.shown) titles.push_back(kept.title);
  // Priority decides first, then the higher confidence, then the order of arrival. The three P1
  // findings show it: 0.9 leads, and the two at 0.4 stay as they came. "urgent" has a confidence
  // of 0.7 but comes after the P2 at 0.5, because its priority became P3.
  EXPECT_EQ(titles, (std::vector<std::string>{"first stamp wins", "high", "low", "low, later",
                                              "relative", "urgent"}));
  EXPECT_EQ(counted.shown[0].file_path, "a.rs") << "lib/a.rs ends with /a.rs, the first stamp";
  EXPECT_EQ(counted.shown[0].priority, "P0");
  // The finding named an absolute path; the kept one carries the path, stamp and folder of the
  // matching snapshot entry instead.
  EXPECT_EQ(counted.shown[1].file_path, "src/b.rs");
  EXPECT_EQ(counted.shown[1].file_stamp, "stamp-of-src/b.rs");
  EXPECT_EQ(counted.shown[1].folder_id, "f1");
  EXPECT_EQ(counted.shown[5].priority, "P3");

  // The confidence is a float, so 0.9f widens to 0.8999999761581421 when it is written as a JSON
  // number. Fields the finding left unset are still written, as empty texts and zeros.
  EXPECT_EQ(to_json(counted.shown[1]),
            vintrel::json::Json::parse(
                R"({"title":"high","body":"","priority":"P1","confidence":0.8999999761581421,)"
                R"("filePath":"src/b.rs","folderId":"f1","lineStart":0,"lineEnd":0,)"
                R"("suggestion":"","suggestedCode":"","fileStamp":"stamp-of-src/b.rs"})"));
}

TEST(ReviewFindingsTest, TheListIsCutToTheLimitButTheTotalCountsEveryKeptFinding) {
  const ReviewRepoSnapshot repo = repo_of({"a.rs"});
  // All 73 findings are identical, and each one counts: duplicates are not merged. The limit of 50
  // shortens the shown list but not the total.
  const std::vector<Finding> found(73, finding("a.rs"));
  const CountedFindings counted = postprocess_counted(found, repo, 50);
  EXPECT_EQ(counted.shown.size(), 50u);
  EXPECT_EQ(counted.total, 73u);
}

TEST(ReviewFindingsTest, TheSummaryLineNamesTheOutcomeScopeFilesAndFindings) {
  const std::vector<ReviewFinding> none;
  // Default findings are enough here, since the line depends on how many are shown and not on what
  // they say.
  const std::vector<ReviewFinding> fifty(50);
  const std::vector<ReviewFinding> two(2);
  struct Case {
    std::string_view name;
    const std::vector<ReviewFinding>* shown;
    std::size_t total;
    FindingStats stats;
    bool completed;
    std::string_view line;
  };
  // The stats hold the scope label, the changed files, the binary files and the truncated files,
  // in that order. The remark on the cut appears when the total is above the number shown, as with
  // 73 against 50, and the binary and truncated remarks appear only for counts above zero. With no
  // findings, the wording also depends on whether the review was completed.
  const Case cases[] = {
      {"clean",
       &none,
       0,
       {"未提交改动", 3, 0, 0},
       true,
       "审查完成 · 未提交改动：3 个文件，未发现问题。"},
      {"stopped early",
       &none,
       0,
       {"本轮改动", 3, 0, 0},
       false,
       "审查未完成（已中止） · 本轮改动：3 个文件，尚未收集到发现。"},
      {"cut",
       &fifty,
       73,
       {"本轮改动", 12, 1, 0},
       false,
       "审查未完成（已中止） · 本轮改动：12 个文件，50 条发现（共 73 条，仅显示前 50 条）（其中 1 "
       "个二进制文件未读取内容）。"},
      {"all shown",
       &two,
       2,
       {"已暂存改动", 4, 2, 3},
       true,
       "审查完成 · 已暂存改动：4 个文件，2 条发现（其中 2 个二进制文件未读取内容、3 个文件的 diff "
       "被截断）。"},
      {"truncated only",
       &two,
       2,
       {"main..HEAD", 4, 0, 1},
       true,
       "审查完成 · main..HEAD：4 个文件，2 条发现（其中 1 个文件的 diff 被截断）。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_summary_counted(*c.shown, c.total, c.stats, c.completed), c.line);
  }
}

}  // namespace
}  // namespace kelvane::review
