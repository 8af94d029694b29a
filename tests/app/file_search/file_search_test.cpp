/*
 * Checks file search, folder listing and the search across a project's folders on small trees
 * built in temporary folders. A search in one folder scores paths against a normalized query and
 * keeps the best; the project search runs over several roots and merges their hits. Before a
 * project search, begin_generation raises the project's marker, and the search compares its own
 * number with it to learn whether a newer one has begun. Markers outlive a single test, so the
 * tests use project names of their own.
 */
#include "app/file_search/file_search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::file_search {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Keeps the order of the results, so comparisons of the returned list also check the ranking; the
// kind of each hit is dropped.
std::vector<std::string> paths_of(const std::vector<FileSearchResult>& results) {
  std::vector<std::string> paths;
  for (const FileSearchResult& result : results) paths.push_back(result.path);
  return paths;
}

// The name is derived from the id so that a result can be checked against its folder. The path is
// made canonical because a temporary folder may itself lie behind a link.
SearchRoot root_of(const TempDir& dir, std::string id) {
  return SearchRoot{id, "name-" + id, fs::canonical(dir.path())};
}

TEST(FileSearchOracleTest, FindsExactlyTheFilesRipgrepListsWithHiddenNames) {
  const auto rg = kelvane::testing::find_program("rg");
  if (!rg) GTEST_SKIP() << "rg (ripgrep) is not installed; it is the oracle of this test";
  const auto git = kelvane::testing::find_program("git");
  if (!git) GTEST_SKIP() << "git is not installed";

  const TempDir home;
  const TempDir root;
  // git and ripgrep also look for a global ignore file under XDG_CONFIG_HOME or HOME. Pointing
  // HOME at an empty folder and unsetting the other keeps the user's own rules out of the
  // comparison.
  const ScopedEnv set_home("HOME", home.path().string());
  const ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  // ripgrep applies .gitignore files only inside a git repository by default, so without this step
  // drop.log and gen/out.c would be listed.
  const auto init = kelvane::testing::run_program(
      {git->string(), "init", "-q"}, kelvane::testing::oracle_env(home.path()), "", root.path());
  ASSERT_EQ(init.exit_code, 0) << init.err;

  // A generated tree: ignored files and folders, hidden ones, the folders a search never
  // enters, a link, and enough ordinary files to spread over several directory levels.
  std::vector<std::string> files = {
      ".gitignore",    "keep.log",         "drop.log",     "gen/out.c",      "src/.ignore",
      "src/skip.tmp",  "src/keep.c",       ".env.example", ".github/ci.yml", "node_modules/a.js",
      "src/dist/b.js", "target/c.rs",      ".cache/d",     ".vscode/e.json", ".idea/f.xml",
      "lib/build/g.o", "docs/deep/er/h.md"};
  // The files spread over five packages with a folder of their own each: i = 7 gives
  // pkg2/m7/file7.txt.
  for (int i = 0; i < 40; ++i) {
    files.push_back("pkg" + std::to_string(i % 5) + "/m" + std::to_string(i) + "/file" +
                    std::to_string(i) + ".txt");
  }
  for (const std::string& file : files) {
    if (file == ".gitignore") {
      // The second rule takes keep.log back out of the first, so of the two logs only drop.log is
      // ignored. The leading slash ties "gen" to the root.
      root.write(file, "*.log\n!keep.log\n/gen/\n");
    } else if (file == "src/.ignore") {
      // ripgrep reads .ignore with the same syntax; here it hides src/skip.tmp.
      root.write(file, "*.tmp\n");
    } else {
      root.write(file, "x");
    }
  }
  // Made after the loop that writes the files, because writing to "link.c" through the link would
  // land in src/keep.c. ripgrep does not list links unless told to follow them, so the search must
  // not offer it either.
  fs::create_symlink(root.path() / "src/keep.c", root.path() / "link.c");
  files.push_back("link.c");

  // --hidden brings in names such as .env.example, and the globs take out the folders a search
  // never enters. A glob without a slash matches at any depth, which covers src/dist and lib/build
  // too. --no-config keeps a personal ripgrep configuration from changing the list.
  const auto listed = kelvane::testing::run_program(
      {rg->string(), "--files", "--hidden", "--no-config", "-g",     "!.git",        "-g",
       "!dist",      "-g",      "!.idea",   "-g",          "!build", "-g",           "!target",
       "-g",         "!.cache", "-g",       "!.vscode",    "-g",     "!node_modules"},
      kelvane::testing::oracle_env(home.path()), "", root.path());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const std::set<std::string> expected = kelvane::testing::output_lines(listed.out);
  // The 40 generated files alone are not enough. This guards against a listing that is empty or
  // cut short, with which the loop below would prove little.
  ASSERT_GT(expected.size(), 40U);

  // The whole path as the query scores 0 for the file itself, so it leads when it is a candidate.
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    auto found = search(root.path().string(), file);
    ASSERT_TRUE(found) << found.error();
    const bool first = !found->empty() && found->front() == FileSearchResult{file, "file"};
    // Works in both directions: a file ripgrep lists has to lead the result, and one it leaves out
    // must not.
    EXPECT_EQ(first, expected.count(file) == 1);
  }
}

TEST(FileSearchTest, ScoresFollowTheRankingRules) {
  struct Case {
    std::string_view name;
    std::string_view path;
    std::string_view query;  // as typed
    std::optional<std::uint64_t> score;
  };
  // A substring scores its offset plus the path length without the query: "main" in "src/main.rs"
  // gives 4 + (11 - 4) = 11. A subsequence scores the path length plus the position of each
  // character: "smr" gives 11 + 0 + 4 + 9 = 24. Lengths are in bytes but positions in characters:
  // "dé/ab" is 6 bytes long, and its "a" stands at position 3. An empty query scores the number of
  // slashes. Lower is better, and no hit is nullopt, distinct from 0.
  const Case cases[] = {
      {"substring: offset plus what is left", "src/main.rs", "main", 11},
      {"the query is lower-cased", "src/main.rs", "Main", 11},
      {"so is the path", "SRC/Main.rs", "main", 11},
      {"a whole-path hit scores 0", "src/main.rs", "src/main.rs", 0},
      {"leading ./ and blanks go", "src/main.rs", "  ././main ", 11},
      {"subsequence: length plus positions", "src/main.rs", "smr", 24},
      {"subsequence counts characters, not bytes", "dé/ab", "da", 6 + 0 + 3},
      {"full Unicode lower-casing", "ÄRGER.md", "ärger", 3},
      {"no hit", "src/main.rs", "xyz", std::nullopt},
      {"query longer than the path", "a", "ab", std::nullopt},
      {"empty query: depth", "a/b/c.txt", "", 2},
      {"only blanks and ./ is empty", "top.txt", " ./ ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(score_path(c.path, normalize_query(c.query)), c.score);
  }
}

TEST(FileSearchTest, OrdersHitsByScoreThenFoldersThenPath) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> files;  // folders are made by the files below them
    std::string_view query;
    std::vector<std::string> expected;
  };
  // For "b", "bd" scores 0 + 1 = 1; the folders "ab" and "b.c" and the file "cb" score 2, folders
  // first; the last three score 4 and go by path, where "." sorts before "/". For "net", "net.txt"
  // scores 4, while the subsequence in "one/two" scores 7 + 1 + 2 + 4 = 14. The empty query has
  // eleven entries at depth 0, so "z.txt" falls off the end of the ten.
  const Case cases[] = {
      {"shorter paths and earlier hits first",
       {"main.rs", "src/main.rs", "src/domain.rs", "tests/main_test.rs"},
       "main",
       {"main.rs", "src/main.rs", "src/domain.rs", "tests/main_test.rs"}},
      {"equal scores: the folder before the file, then by path",
       {"ab/x", "ab.c", "b.c/y", "bd", "cb"},
       "b",
       {"bd", "ab", "b.c", "cb", "ab.c", "ab/x", "b.c/y"}},
      {"substring hits before subsequence hits",
       {"one/two", "net.txt", "xnxexet"},
       "net",
       {"net.txt", "one/two", "xnxexet"}},
      {"empty query: the ten shallowest, folders first at each depth",
       {"z.txt", "a.txt", "d1/x", "d2/y", "d3/deep/z", "m.txt", "n.txt", "o.txt", "p.txt", "q.txt",
        "r.txt"},
       "",
       {"d1", "d2", "d3", "a.txt", "m.txt", "n.txt", "o.txt", "p.txt", "q.txt", "r.txt"}},
      {"a folder never entered is still a hit",
       {"node_modules/lib/index.js", "src/index.js"},
       "index",
       {"src/index.js"}},
      {"node_modules itself matches", {"node_modules/lib/x.js"}, "node_mod", {"node_modules"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    for (std::string_view file : c.files) dir.write(file, "x");
    auto found = search(dir.path().string(), c.query);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(paths_of(*found), c.expected);
  }
}

TEST(FileSearchTest, SearchKeepsTheTenBestAndSkipsLinks) {
  const TempDir dir;
  // Names f100 to f129 have equal length and match "f1" at the same offset, so all thirty score
  // alike and the path decides which ten stay: f100 to f109.
  for (int i = 0; i < 30; ++i) dir.write("f" + std::to_string(100 + i) + ".txt", "x");
  const TempDir outside;
  outside.write("f000.txt", "x");
  // The link's own name does not match "f000", while the file behind it does. A hit in the second
  // search would mean the link had been followed.
  fs::create_directory_symlink(outside.path(), dir.path() / "f0-link");
  auto found = search(dir.path().string(), "f1");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), kHitsPerRoot);
  EXPECT_EQ(found->front().path, "f100.txt");
  EXPECT_EQ(found->back().path, "f109.txt");
  auto linked = search(dir.path().string(), "f000");
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->empty());
}

TEST(FileSearchTest, WorkspaceFolderIsResolvedOrRefused) {
  const TempDir home;
  home.write("in-home.txt", "x");
  const ScopedEnv set_home("HOME", home.path().string());
  const fs::path file = home.write("plain.txt", "x");
  const fs::path canonical_file = fs::canonical(file);

  // "~" stands for HOME, which is why the variable is set before this call.
  auto listed = list_dir("~", "");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(paths_of(*listed), (std::vector<std::string>{"in-home.txt", "plain.txt"}));

  auto not_dir = list_dir(file.string(), "");
  ASSERT_FALSE(not_dir);
  // The refusal shows the resolved path of the file, whereas the one for a missing folder below
  // repeats the path as it was given, since that one cannot be resolved.
  EXPECT_EQ(not_dir.error(), "工作区不是目录：" + canonical_file.string());

  const std::string missing = (home.path() / "gone").string();
  auto gone = search(missing, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "无法访问工作区 " + missing + ": No such file or directory");
}

TEST(FileSearchTest, ListingPutsFoldersFirstAndLeavesLinksOut) {
  const TempDir dir;
  dir.write("b.txt", "x");
  dir.write("A.txt", "x");
  dir.write(".hidden", "x");
  dir.write("zeta/inner.txt", "x");
  dir.write("Beta/inner.txt", "x");
  dir.write("node_modules/pkg/index.js", "x");
  fs::create_symlink(dir.path() / "b.txt", dir.path() / "link.txt");
  fs::create_directory_symlink(dir.path() / "zeta", dir.path() / "link-dir");

  auto top = list_dir(dir.path().string(), "");
  ASSERT_TRUE(top) << top.error();
  // Folders come first, and within each group names go by their bytes: "." before capitals,
  // capitals before small letters. Unlike a search, the listing shows hidden files plainly and
  // lets node_modules be opened, as the next call does.
  EXPECT_EQ(*top, (std::vector<FileSearchResult>{{"Beta", "directory"},
                                                 {"node_modules", "directory"},
                                                 {"zeta", "directory"},
                                                 {".hidden", "file"},
                                                 {"A.txt", "file"},
                                                 {"b.txt", "file"}}));
  // Paths stay relative to the workspace folder, not to the listed one.
  auto inside = list_dir(dir.path().string(), "./node_modules/ ");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, (std::vector<FileSearchResult>{{"node_modules/pkg", "directory"}}));

  // An existing path that is a file gets a refusal of its own instead of an empty list.
  auto file = list_dir(dir.path().string(), "b.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "不是目录");
}

// The AI-content labels beside the agent's writes are no files of the user's: neither a search nor
// the browser shows them, while the rest of ".kelvane" and a folder merely named "aigc" stay.
TEST(FileSearchTest, LabelsOfTheAgentsWritesAreLeftOut) {
  const TempDir dir;
  dir.write("app.txt", "x");
  dir.write(".kelvane/aigc/app.txt.kelvane-aigc.json", "{}");
  dir.write(".kelvane/aigc/app.txt.xmp", "<x/>");
  dir.write(".kelvane/aigc/src/app.ts.xmp", "<x/>");
  dir.write(".kelvane/settings.json", "{}");
  dir.write("docs/aigc/app.md", "x");

  auto found = search(dir.path().string(), "app");
  ASSERT_TRUE(found) << found.error();
  const std::vector<std::string> listed_paths = paths_of(*found);
  // A set, because this check is about which files are found and not about their order.
  const std::set<std::string> paths(listed_paths.begin(), listed_paths.end());
  EXPECT_EQ(paths, (std::set<std::string>{"app.txt", "docs/aigc/app.md"}));
  auto by_name = search(dir.path().string(), "aigc");
  ASSERT_TRUE(by_name) << by_name.error();
  // "docs/aigc" scores 5 + 5 = 10 and the file below it 5 + 12 = 17, so the folder leads. Nothing
  // below ".kelvane/aigc" appears, though it contains the query as well.
  EXPECT_EQ(paths_of(*by_name), (std::vector<std::string>{"docs/aigc", "docs/aigc/app.md"}));

  // Opening ".kelvane" itself works; its "aigc" folder is left out of the list.
  auto listed = list_dir(dir.path().string(), ".kelvane");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<FileSearchResult>{{".kelvane/settings.json", "file"}}));
}

TEST(FileSearchTest, RelativePathsResolveInsideTheRootOnly) {
  const TempDir dir;
  dir.write("src/lib/a.c", "x");
  const TempDir outside;
  fs::create_directory_symlink(outside.path(), dir.path() / "escape");
  // The expected paths are built on the canonical root, because resolving follows links and would
  // otherwise give another spelling of the same folder.
  const fs::path root = fs::canonical(dir.path());
  struct Case {
    std::string_view name;
    std::string_view relative;
    std::optional<fs::path> resolved;  // none: refused with `error`
    std::string error{};
  };
  // Any parent component or absolute path is refused with the same text, while a missing path
  // carries the system's reason. "escape" has a harmless form and exists; it is refused because
  // the link's target lies outside the root, which shows only after links are resolved.
  const Case cases[] = {
      {"blanks, ./ and a trailing slash", " ./src/ ", root / "src"},
      {"backslashes read as slashes", "src\\lib", root / "src/lib"},
      {"./ alone is the root", "./", root},
      {"empty is the root", "", root},
      {"dot components", "src/./lib", root / "src/lib"},
      {"parent component", "../x", std::nullopt, "非法路径"},
      {"parent inside", "src/../../x", std::nullopt, "非法路径"},
      {"absolute", "/etc", std::nullopt, "非法路径"},
      {"missing", "nope", std::nullopt, "无法访问路径：No such file or directory"},
      {"a link out of the root", "escape", std::nullopt, "路径超出项目文件夹"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_within_root(root, c.relative);
    if (c.resolved) {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_EQ(*resolved, *c.resolved);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), c.error);
    }
  }
}

TEST(FileSearchTest, ProjectListingCarriesTheFolderAndRefusesUnknownIds) {
  const TempDir dir;
  dir.write("src/a.c", "x");
  const std::vector<SearchRoot> roots = {root_of(dir, "f1")};
  auto root = root_by_id(roots, "f1");
  ASSERT_TRUE(root);
  auto listed = list_project_dir(*root, "src");
  ASSERT_TRUE(listed) << listed.error();
  // The path is relative to the project folder, not to the listed "src", and each entry carries
  // the folder's id and name.
  EXPECT_EQ(*listed, (std::vector<ProjectFileRef>{{"f1", "name-f1", "src/a.c", "file"}}));
  auto unknown = root_by_id(roots, "f2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "该文件夹当前不可用");
}

TEST(FileSearchTest, ProjectSearchMergesFoldersRoundRobin) {
  struct Case {
    std::string_view name;
    std::vector<int> hits_per_folder;  // files named "hitNN.txt" in each folder
    std::size_t expected_results;
    std::vector<std::size_t> expected_per_folder;
  };
  // Each folder offers at most ten hits, and the merge takes one per folder in turn until it has
  // 30. Four full folders offer 40: seven rounds of four give 28, and the eighth round stops after
  // the first two folders, hence 8, 8, 7, 7.
  const Case cases[] = {
      {"10, 2 and 0 hits give 12", {10, 2, 0}, 12, {10, 2, 0}},
      {"four full folders give 30: 8 ranks from the first two", {12, 12, 12, 12}, 30, {8, 8, 7, 7}},
      {"nine folders run in two groups",
       {1, 1, 1, 1, 1, 1, 1, 1, 1},
       9,
       {1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TempDir> dirs(c.hits_per_folder.size());
    std::vector<SearchRoot> roots;
    for (std::size_t f = 0; f < dirs.size(); ++f) {
      for (int i = 0; i < c.hits_per_folder[f]; ++i) {
        // Starting at 10 keeps the numbers at two digits, so all names have the same length and
        // score alike.
        dirs[f].write("hit" + std::to_string(10 + i) + ".txt", "x");
      }
      // Does not match "hit". A folder with no hits still has something to walk and is not
      // reported as unavailable.
      dirs[f].write("other.md", "x");
      roots.push_back(root_of(dirs[f], std::to_string(f)));
    }
    // A project's marker never falls, so each case takes its own project name and can start at
    // generation 1.
    const std::string project = std::string("merge ") + std::string(c.name);
    const auto marker = begin_generation(project, 1);
    const ProjectSearchOutcome outcome = search_project(roots, "hit", 1, marker);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(outcome.generation, 1U);
    EXPECT_TRUE(outcome.unavailable_folders.empty());
    ASSERT_EQ(outcome.results.size(), c.expected_results);
    std::vector<std::size_t> per_folder(roots.size(), 0);
    for (const ProjectFileRef& ref : outcome.results) {
      // The ids are the folders' indexes written as text, so they convert straight back.
      ++per_folder[std::stoul(ref.folder_id)];
      EXPECT_EQ(ref.folder_name, "name-" + ref.folder_id);
    }
    EXPECT_EQ(per_folder, c.expected_per_folder);
    // Ordered by score across folders: every hit scores alike, so by path, round-robin order
    // kept among equals.
    for (std::size_t i = 1; i < outcome.results.size(); ++i) {
      EXPECT_LE(outcome.results[i - 1].relative_path, outcome.results[i].relative_path);
    }
  }
}

TEST(FileSearchTest, FirstBatchComesOnceAndLeavesTheAnswerAlone) {
  // A small folder is walked whole before its batch is made, so the batch is the answer; a
  // folder larger than the batch's share hands over the best of its first entries.
  struct Case {
    std::string_view name;
    std::vector<int> files_per_folder;  // "dNN/hitNNNN.txt", spread over 40 folders each
  };
  // The first case stays far below kFirstBatchEntries. The second exceeds it by 600 files, so its
  // batch is made while the walk still has entries left.
  const Case cases[] = {
      {"two small folders", {12, 3}},
      {"a folder past the first batch and a small one", {int(kFirstBatchEntries) + 600, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TempDir> dirs(c.files_per_folder.size());
    std::vector<SearchRoot> roots;
    for (std::size_t f = 0; f < dirs.size(); ++f) {
      for (int i = 0; i < c.files_per_folder[f]; ++i) {
        dirs[f].write("d" + std::to_string(i % 40) + "/hit" + std::to_string(1000 + i) + ".txt",
                      "");
      }
      roots.push_back(root_of(dirs[f], std::to_string(f)));
    }
    const std::string project = std::string("first batch ") + std::string(c.name);
    // The same search without a callback gives the answer to compare with. The next one needs a
    // higher number, since this project's marker now stands at 1.
    const ProjectSearchOutcome plain =
        search_project(roots, "hit", 1, begin_generation(project, 1));
    int batches = 0;
    std::vector<ProjectFileRef> batch;
    const ProjectSearchOutcome observed =
        search_project(roots, "hit", 2, begin_generation(project, 2),
                       [&](const std::vector<ProjectFileRef>& results) {
                         // Counts the calls and copies the list out; both variables are read only
                         // after search_project has returned.
                         ++batches;
                         batch = results;
                       });
    EXPECT_EQ(batches, 1);
    EXPECT_FALSE(observed.cancelled);
    EXPECT_EQ(observed.results, plain.results);
    // A newer search begun from the batch of the first folder alone (handed over on its own
    // walking thread) stops the search only while that folder is still being walked.
    const bool walked_whole = c.files_per_folder.front() + 40 < int(kFirstBatchEntries);
    // The callback raises the marker to 4 in the middle of search 3. A large folder is still being
    // walked then and the search stops; a small one has already been walked to its end and the
    // answer stands.
    const ProjectSearchOutcome superseded =
        search_project({roots.front()}, "hit", 3, begin_generation(project, 3),
                       [&](const auto&) { (void)begin_generation(project, 4); });
    EXPECT_EQ(superseded.cancelled, !walked_whole);
    if (walked_whole) {
      EXPECT_EQ(batch, observed.results);
      continue;
    }
    // Ten from the large folder and all of the small one's, ordered by score like the answer,
    // and never better than the answer's best.
    ASSERT_EQ(batch.size(), kHitsPerRoot + std::size_t(c.files_per_folder.back()));
    for (std::size_t i = 1; i < batch.size(); ++i) {
      EXPECT_LE(score_path(batch[i - 1].relative_path, "hit"),
                score_path(batch[i].relative_path, "hit"));
    }
    // Lower scores are better. The batch comes from part of the large folder, so its best hit may
    // equal the best of the full answer but not beat it.
    EXPECT_LE(score_path(observed.results.front().relative_path, "hit"),
              score_path(batch.front().relative_path, "hit"));
  }
}

TEST(FileSearchGenerationTest, CancelledSearchHandsOverNoFirstBatch) {
  const TempDir dir;
  dir.write("src/main.rs", "x");
  const std::vector<SearchRoot> roots = {root_of(dir, "a"), root_of(dir, "b")};
  // The marker is already at 2 when the search of generation 1 starts, so that search is out of
  // date from the outset and its callback must not run.
  const auto older = begin_generation("no batch", 1);
  (void)begin_generation("no batch", 2);
  int batches = 0;
  const ProjectSearchOutcome stale =
      search_project(roots, "main", 1, older, [&](const auto&) { ++batches; });
  EXPECT_TRUE(stale.cancelled);
  EXPECT_EQ(batches, 0);
}

TEST(FileSearchGenerationTest, MarkersOnlyRiseAndAreSharedPerProject) {
  const auto first = begin_generation("gen-project", 3);
  EXPECT_EQ(first->load(), 3U);
  // A lower number gets the same marker back and leaves it at 3, so a request that arrives late
  // cannot revive itself or stop a newer one.
  const auto lower = begin_generation("gen-project", 2);
  EXPECT_EQ(lower.get(), first.get());
  EXPECT_EQ(first->load(), 3U);
  EXPECT_EQ(begin_generation("gen-project", 7)->load(), 7U);
  // Another name has a marker of its own, unmoved by the 7 above.
  EXPECT_EQ(begin_generation("another project", 0)->load(), 0U);
}

TEST(FileSearchGenerationTest, NewerGenerationStopsAnOlderSearch) {
  const TempDir dir;
  dir.write("src/main.rs", "x");
  const std::vector<SearchRoot> roots = {root_of(dir, "a")};
  // Both calls return the one marker of this project, which now stands at 5; what makes the first
  // search stale is the number 4 passed to it.
  const auto older = begin_generation("superseded", 4);
  const auto newer = begin_generation("superseded", 5);
  const ProjectSearchOutcome stale = search_project(roots, "main", 4, older);
  EXPECT_TRUE(stale.cancelled);
  EXPECT_TRUE(stale.results.empty());
  // The outcome keeps the number of its own search, not the marker's, so a caller can match
  // answers to requests even when one was cancelled.
  EXPECT_EQ(stale.generation, 4U);
  const ProjectSearchOutcome current = search_project(roots, "main", 5, newer);
  EXPECT_FALSE(current.cancelled);
  ASSERT_EQ(current.results.size(), 1U);
  // An equal generation does not cancel.
  EXPECT_FALSE(search_project(roots, "main", 5, begin_generation("superseded", 5)).cancelled);
}

TEST(FileSearchGenerationTest, ConcurrentSearchesNeverLetTheOlderOneWin) {
  // The older search walks a large folder while the newer one begins. However the two threads
  // interleave, the newer search answers in full, and the older one either finished before the
  // marker rose or answers cancelled with nothing: never a partial list.
  const TempDir big;
  for (int i = 0; i < 3000; ++i) {
    big.write("d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt", "");
  }
  const std::vector<SearchRoot> roots = {root_of(big, "a")};
  // Taken before the thread starts, so generation 1 is registered before 2 however the threads are
  // scheduled.
  const auto older_marker = begin_generation("racing", 1);
  ProjectSearchOutcome older;
  // The thread writes `older`; it may be read only after the join below.
  std::thread walk([&] { older = search_project(roots, "f1", 1, older_marker); });
  const auto newer_marker = begin_generation("racing", 2);
  const ProjectSearchOutcome newer = search_project(roots, "f1", 2, newer_marker);
  walk.join();
  EXPECT_FALSE(newer.cancelled);
  EXPECT_EQ(newer.results.size(), kHitsPerRoot);
  EXPECT_EQ(older.generation, 1U);
  // Both outcomes are allowed because the timing is open. A search that was not cancelled must
  // equal the newer one, since both ask the same query of the same unchanged folder.
  if (older.cancelled) {
    EXPECT_TRUE(older.results.empty());
  } else {
    EXPECT_EQ(older.results, newer.results);
  }
  // Once the marker has risen, the older generation cannot run again.
  EXPECT_TRUE(search_project(roots, "f1", 1, older_marker).cancelled);
}

}  // namespace
}  // namespace kelvane::file_search
