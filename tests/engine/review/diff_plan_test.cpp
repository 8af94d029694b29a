/*
 * Checks the two things a review derives from a diff: line numbers written into its hunks, and a
 * plan of the symbols worth following up. Some tests feed short hand-written diffs to pin single
 * rules, while others make changes in a temporary repository through `GitRepo` and use what real
 * git prints. For the plan, words are filtered into symbol names, the names become targets with a
 * kind and a reason, and `render_review_impact_plan` puts targets, changed files and lifecycle
 * checks into one text. Such repository tests need a commit first, as `diff` compares with the
 * last one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/review/diff.h"
#include "engine/review/impact_plan.h"
#include "engine/toolkit/text.h"
#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"

namespace vintrel::review {
namespace {

using kelvane::testing::TempDir;

// A git repository in a temporary folder with a HOME of its own, for diffs made by real git.
class GitRepo {
 public:
  // A missing git does not fail here: `run` then returns an empty text, and each test that uses a
  // repository asserts `has_git` before going on.
  GitRepo() : git_(kelvane::testing::find_program("git")) {
    std::filesystem::create_directories(root());
    run({"init", "-q"});
    // Git refuses to commit without an identity, so the repository gets one of its own instead of
    // depending on the machine's settings.
    run({"config", "user.email", "review@example.invalid"});
    run({"config", "user.name", "Review Test"});
  }

  [[nodiscard]] std::filesystem::path root() const { return dir_.path() / "repo"; }
  [[nodiscard]] bool has_git() const { return git_.has_value(); }

  void write(std::string_view relative, std::string_view content) const {
    (void)dir_.write("repo/" + std::string(relative), content);
  }
  void commit_all() const {
    run({"add", "-A"});
    run({"commit", "-q", "-m", "fixture"});
  }
  // `git diff` of the work tree against the last commit, new files included.
  [[nodiscard]] std::string diff() const {
    // Staging first is what brings new and deleted files into the diff. The index keeps these
    // changes, but the comparison is with the last commit, so a second call shows earlier edits
    // together with later ones.
    run({"add", "-A"});
    // The two switches keep colour codes and external diff programs out of the text that is
    // parsed.
    return run({"diff", "--cached", "--no-color", "--no-ext-diff"});
  }
  // The text of `relative` in the last commit.
  [[nodiscard]] std::string committed(std::string_view relative) const {
    return run({"show", "HEAD:" + std::string(relative)});
  }

 private:
  std::string run(std::vector<std::string> args) const {
    if (!git_) return {};
    args.insert(args.begin(), git_->string());
    const auto result =
        kelvane::testing::run_program(args, kelvane::testing::oracle_env(dir_.path()), "", root());
    // A fatal assertion cannot be used in a function that returns a value, so a failing git
    // command is recorded with its error text and the test runs on.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  TempDir dir_;
  std::optional<std::filesystem::path> git_;
};

// Both bounds are included, so 1 to 40 gives forty lines and line n stands at index n - 1.
std::vector<std::string> numbered_lines(int from, int to, std::string_view stem) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back(std::string(stem) + std::to_string(i));
  return lines;
}

std::string joined(const std::vector<std::string>& lines, bool final_newline = true) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (i + 1 < lines.size() || final_newline) text += '\n';
  }
  return text;
}

// Every numbered line of the annotation of a real git diff names the line it shows: added and
// context lines in the new file, removed lines in the old one.
TEST(ReviewDiffTest, NumbersOfARealDiffPointAtTheLinesTheyShow) {
  GitRepo repo;
  ASSERT_TRUE(repo.has_git()) << "git is needed on PATH for the review diff tests";
  std::vector<std::string> lib = numbered_lines(1, 40, "line ");
  repo.write("src/lib.rs", joined(lib));
  // Leaving out the last newline makes git print its "No newline at end of file" marker, which
  // must not disturb the numbering.
  repo.write("notes.txt", "one\ntwo");
  repo.write("gone.rs", "fn gone() {}\n");
  repo.commit_all();

  std::vector<std::string> changed = lib;
  changed.erase(changed.begin() + 4);                      // line 5 removed
  changed.insert(changed.begin() + 10, "added after 11");  // between 11 and 12
  changed[30] = "changed 30";
  // Git prints this line as "+-- looks like a file header", a body line that resembles a header
  // once its sign is taken off.
  changed.push_back("-- looks like a file header");
  repo.write("src/lib.rs", joined(changed));
  repo.write("notes.txt", "one\ntwo\nthree");
  // A deleted file has lines on the old side only, and `new.rs` below on the new side only, so
  // each is loaded into just one of the two maps.
  std::filesystem::remove(repo.root() / "gone.rs");
  repo.write("new.rs", "fn new() {}\n");

  const std::string diff = repo.diff();
  const std::string annotated = annotate_diff_line_numbers(diff);
  ASSERT_EQ(annotated.back(), '\n');

  std::map<std::string, std::vector<std::string>> old_files;
  std::map<std::string, std::vector<std::string>> new_files;
  for (const std::string name : {"src/lib.rs", "notes.txt", "gone.rs"}) {
    const std::string text = repo.committed(name);
    for (const auto line : text::split_lines(text)) old_files[name].emplace_back(line);
  }
  for (const std::string name : {"src/lib.rs", "notes.txt", "new.rs"}) {
    const std::string text = kelvane::testing::read_file(repo.root() / name);
    for (const auto line : text::split_lines(text)) new_files[name].emplace_back(line);
  }

  std::string file;
  std::size_t numbered = 0;
  bool header_kept = false;
  for (const std::string_view line : text::split_lines(annotated)) {
    if (line.starts_with("diff --git a/")) {
      // The prefix "diff --git a/" is 13 characters long, and the name runs up to " b/". This
      // works because none of the names used here contains " b/".
      file = std::string(line.substr(13, line.find(" b/") - 13));
      continue;
    }
    // A numbered line has the form "12: +text": the number, a colon and a space, then the diff
    // line with its own sign.
    const std::size_t colon = line.find(": ");
    if (line.empty() || line[0] < '0' || line[0] > '9' || colon == std::string_view::npos) {
      // Lines without a number are headers or the missing-newline marker.
      EXPECT_TRUE(line.starts_with("diff") || line.starts_with("index") ||
                  line.starts_with("---") || line.starts_with("+++") || line.starts_with("@@") ||
                  line.starts_with("new file") || line.starts_with("deleted file") ||
                  line.starts_with("\\"))
          << line;
      continue;
    }
    SCOPED_TRACE(std::string(line));
    const std::size_t number = std::stoul(std::string(line.substr(0, colon)));
    const std::string_view body = line.substr(colon + 2);
    const std::string_view text = body.substr(1);
    // A removed line is looked up in the old file, and added and context lines in the new one. An
    // unknown file name yields an empty list here, so the bounds check below fails before anything
    // is indexed.
    const auto& side = body[0] == '-' ? old_files[file] : new_files[file];
    ASSERT_GE(number, 1u);
    ASSERT_LE(number, side.size());
    EXPECT_EQ(side[number - 1], text);
    if (text == "-- looks like a file header") header_kept = true;
    ++numbered;
  }
  // Without this the loop could pass by finding no numbered lines at all. With three lines of
  // context `src/lib.rs` alone gives 26.
  EXPECT_GT(numbered, 20u);
  // "+-- ..." is an added line, not a file header: only "--- " starts one.
  EXPECT_TRUE(header_kept);
}

TEST(ReviewDiffTest, HunkBodiesAreNumberedByTheRules) {
  struct Case {
    std::string_view name;
    std::string_view diff;
    std::string_view annotated;
  };
  const Case cases[] = {
      {"both sides", "@@ -10,3 +12,4 @@ fn f\n a\n-b\n+c\n+d\n",
       "@@ -10,3 +12,4 @@ fn f\n12:  a\n11: -b\n13: +c\n14: +d\n"},
      {"no closing marker", "@@ -1 +1\n a\n", "@@ -1 +1\n a\n"},
      {"start not a number", "@@ -x +1 @@\n a\n+b\n", "@@ -x +1 @@\n a\n+b\n"},
      {"plus sign and counts", "@@ -+3,2 +5 @@\n a\n", "@@ -+3,2 +5 @@\n5:  a\n"},
      {"later word wins", "@@ -1 -7 +2 @@\n-a\n", "@@ -1 -7 +2 @@\n7: -a\n"},
      {"missing newline marker", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n",
       "@@ -1 +1 @@\n1: -a\n\\ No newline at end of file\n1: +b\n"},
      {"empty line", "@@ -1 +1 @@\n\n a\n", "@@ -1 +1 @@\n\n1:  a\n"},
      {"no final newline", "@@ -1 +1 @@\n a", "@@ -1 +1 @@\n1:  a"},
      {"empty", "", ""},
      {"outside a hunk", "a\n b\n", "a\n b\n"},
      {"header ends the hunk", "@@ -1 +1 @@\n--- x\n a\n", "@@ -1 +1 @@\n--- x\n a\n"},
      {"a second file", "@@ -1 +1 @@\n a\ndiff --git a/y b/y\n b\n@@ -4 +9 @@\n c\n",
       "@@ -1 +1 @@\n1:  a\ndiff --git a/y b/y\n b\n@@ -4 +9 @@\n9:  c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(annotate_diff_line_numbers(c.diff), c.annotated);
  }
  // The lengths after the commas and the text behind the header are ignored, but both starts are
  // required.
  EXPECT_EQ(parse_hunk_header("@@ -10,3 +12,4 @@ x"), (HunkStart{10, 12}));
  EXPECT_EQ(parse_hunk_header("@@ -1 @@"), std::nullopt);
}

TEST(ReviewImpactPlanTest, SymbolLikeWordsAreNamesNotKeywords) {
  struct Case {
    std::string_view word;
    bool symbol_like;
  };
  // An underscore or a leading capital suggests a name, as in "parse_hunk" and "Session", whereas
  // the plain word "parse" does not. Common type names such as "Result" are refused despite the
  // capital, and "___" and "1_2" show that an underscore alone is not enough.
  const Case cases[] = {
      {"Vec", false},   {"self", false},      {"x1", false},     {"CONFIG_VALUE", true},
      {"parse", false}, {"parse_hunk", true}, {"Result", false}, {"___", false},
      {"1_2", false},   {"Session", true},    {"ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(is_symbol_like(c.word), c.symbol_like);
  }
  EXPECT_EQ(symbol_words("pub fn __parse_hunk__(x: &Vec<u8>) -> A::B"),
            (std::vector<std::string_view>{"pub", "fn", "parse_hunk", "x", "Vec", "u8", "A", "B"}));
}

Target target(std::string file, std::string symbol, std::string_view kind,
              std::string_view reason) {
  return {std::move(file), std::move(symbol), std::string(kind), std::string(reason)};
}

// The reasons are spelled out again here so that a change of wording in the plan shows up as a
// failing test.
constexpr std::string_view kNamedRegion =
    "the hunk changes a named code region; check callers, callees, and contract consumers";
constexpr std::string_view kToken =
    "event, phase, status, or turn lifecycle changes require checking producers and consumers in "
    "order";
constexpr std::string_view kPaired =
    "paired lifecycle events and terminal notifications must be checked together for ordering "
    "regressions";
constexpr std::string_view kStateMachine =
    "state-machine or event lifecycle changes can break producer/consumer ordering and "
    "cancellation paths";

TEST(ReviewImpactPlanTest, TargetsFollowHunkHeadingsTokensAndDeclarations) {
  struct Case {
    std::string_view name;
    std::string_view diff;
    std::vector<Target> targets;
  };
  // Names come from the heading after the hunk header as well as from added lines. The single
  // added `finish_turn` gives six targets: four paired events that the diff itself does not
  // mention, and the function twice, once for each reason. Targets are ordered by file, symbol and
  // then reason, with capitals before small letters, so "TurnComplete" precedes "finish_turn".
  const Case cases[] = {
      {"impl heading",
       "+++ b/src/s.rs\n@@ -1 +1 @@ impl SessionState\n x\n",
       {target("src/s.rs", "SessionState", kKindChangedSymbol, kNamedRegion)}},
      {"lifecycle declaration",
       "+++ b/src/turn.rs\n@@ -1 +1 @@\n+    pub fn finish_turn(&mut self) {\n",
       {target("src/turn.rs", "GoalUpdate", kKindStateLifecycle, kPaired),
        target("src/turn.rs", "Idle", kKindStateLifecycle, kPaired),
        target("src/turn.rs", "PhaseChange", kKindStateLifecycle, kPaired),
        target("src/turn.rs", "TurnComplete", kKindStateLifecycle, kPaired),
        target("src/turn.rs", "finish_turn", kKindStateLifecycle, kToken),
        target("src/turn.rs", "finish_turn", kKindStateLifecycle, kStateMachine)}},
      {"plain declaration",
       "+++ b/src/p.rs\n@@ -1 +1 @@\n+pub fn parse_hunk(x: u8) {}\n",
       {target("src/p.rs", "parse_hunk", kKindChangedSymbol, kNamedRegion)}},
      {"removed lines give no tokens", "+++ b/a.rs\n@@ -1 +1 @@\n-emit(GoalUpdate)\n", {}},
      {"low-signal and deleted files",
       "+++ b/README.md\n@@ -1 +1 @@ impl Big\n+struct Thing\n+++ /dev/null\n@@ -1 +1 @@ Y\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(review_targets(c.diff), c.targets);
  }
}

TEST(ReviewImpactPlanTest, TerminalEventsBesideUpdatesGetALifecycleCheck) {
  const std::string emits =
      "+++ b/src/loop.rs\n@@ -1 +1 @@\n+    tx.emit(TurnComplete);\n+    tx.emit(GoalUpdate);\n";
  const std::set<std::string> same_hunk = lifecycle_contract_checks(emits);
  ASSERT_EQ(same_hunk.size(), 1u);
  EXPECT_TRUE(same_hunk.begin()->starts_with(
      "`src/loop.rs` emits a terminal event in the same hunk as follow-up update/event emission."));

  // The extra line lands in the same hunk because `emits` ends with a newline and opens no new
  // one. Removing and adding the terminal event around an update counts as a reordering, and that
  // message takes the place of the same-hunk one.
  const std::set<std::string> reordered =
      lifecycle_contract_checks(emits + "-    tx.emit(TurnComplete);\n");
  ASSERT_EQ(reordered.size(), 1u);
  EXPECT_TRUE(reordered.begin()->starts_with(
      "`src/loop.rs` reorders a terminal event around a follow-up update."));

  // The two in different hunks: no check.
  EXPECT_TRUE(lifecycle_contract_checks("+++ b/a.rs\n@@ -1 +1 @@\n+finish_turn();\n@@ -9 +9 "
                                        "@@\n+goal_update(x)\n")
                  .empty());
}

TEST(ReviewImpactPlanTest, APlanListsAtMostTwentyFourTargetsInOrder) {
  std::string diff;
  // Ten files with three names each offer 30 targets. The cut at 24 keeps the first eight files
  // whole, so the list ends with `Gamma` in `h.rs`.
  for (char file = 'a'; file <= 'j'; ++file) {
    diff += std::string("+++ b/") + file + ".rs\n@@ -1 +1 @@ Alpha Beta Gamma\n";
  }
  const std::vector<Target> targets = review_targets(diff);
  ASSERT_EQ(targets.size(), kMaxTargets);
  EXPECT_EQ(targets.front(), target("a.rs", "Alpha", kKindChangedSymbol, kNamedRegion));
  EXPECT_EQ(targets.back().file, "h.rs");
  EXPECT_EQ(targets.back().symbol, "Gamma");
}

// The plans of real changes made with git.
TEST(ReviewImpactPlanTest, PlansOfRealChanges) {
  GitRepo repo;
  ASSERT_TRUE(repo.has_git()) << "git is needed on PATH for the review diff tests";
  repo.write("README.md", "# Title\n");
  repo.write("Cargo.lock", "version = 3\n");
  repo.write("src/turn.rs", "struct Turn;\n\nimpl Turn {\n    fn run(&self) {}\n}\n");
  repo.commit_all();

  repo.write("README.md", "# Title\n\nMore.\n");
  repo.write("Cargo.lock", "version = 4\n");
  // Documentation and lock files are listed as changed but yield no targets, so the plan says that
  // none were inferred. The whole text is compared, which also pins the sorted file list.
  EXPECT_EQ(render_review_impact_plan(repo.diff()),
            "## Review impact plan (deterministic, code-graph guided)\n\nUse this plan to keep "
            "exploration bounded. Prefer code-intelligence tools over broad grep/read loops. The "
            "DIFF remains authoritative.\n\n- Changed files:\n  - Cargo.lock\n  - README.md\n\nNo "
            "high-risk symbol targets were inferred. Review the changed hunks and only use deeper "
            "code-graph tools if a hunk changes runtime behavior, dependency resolution, or public "
            "contracts.\n");

  // The earlier edits are still uncommitted, so the next plan covers three files. The new function
  // emits a terminal event and an update within one hunk, which also triggers the lifecycle check.
  repo.write(
      "src/turn.rs",
      "struct Turn;\n\nimpl Turn {\n    fn run(&self) {}\n\n    pub fn finish_turn(&mut "
      "self) {\n        self.emit(TurnComplete);\n        self.emit(GoalUpdate);\n    }\n}\n");
  const std::string plan = render_review_impact_plan(repo.diff());
  EXPECT_NE(plan.find("- Changed files:\n  - Cargo.lock\n  - README.md\n  - src/turn.rs\n"),
            std::string::npos);
  EXPECT_NE(plan.find("\nLifecycle contract checks:\n- `src/turn.rs` emits a terminal event in the "
                      "same hunk"),
            std::string::npos);
  // `Idle` does not occur in the changed source; it is there because a lifecycle change brings in
  // the whole group of paired events.
  for (const std::string_view expected :
       {"\n- `finish_turn` in `src/turn.rs` [state/lifecycle]\n  - why: state-machine",
        "\n- `TurnComplete` in `src/turn.rs` [state/lifecycle]\n  - why: paired",
        "\n- `Idle` in `src/turn.rs` [state/lifecycle]\n"}) {
    SCOPED_TRACE(expected);
    EXPECT_NE(plan.find(expected), std::string::npos);
  }
  EXPECT_NE(plan.find("`find_references` for `finish_turn`; `trace_callers`/`trace_callees` if "
                      "the graph has this symbol;"),
            std::string::npos);
  // A target line reads "`symbol` in `file` [kind]", so this text would appear only if the lock
  // file had become a target.
  EXPECT_EQ(plan.find("Cargo.lock` ["), std::string::npos);
}

// Text that is no diff still gives a full plan, with a note in place of the file list.
TEST(ReviewImpactPlanTest, ADiffWithoutHeadersHasNoChangedFiles) {
  EXPECT_NE(render_review_impact_plan("not a diff\n")
                .find("- Changed files: none parsed from the "
                      "diff.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vintrel::review
