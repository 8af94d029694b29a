/*
 * Writes small trees into a temporary directory, searches them and compares the answer with a
 * hand-written list or with what one thread found. A SearchQuery built by `query` goes to
 * `search_local`, or through LocalFs, and `render` turns the resulting lines into strings that are
 * easy to compare. The one-thread answer is the reference: more threads or a smaller window may
 * change how the work is done, but not the lines, their order or the counts. The cancellation
 * tests accept a shorter answer, as long as its lines and counts agree with each other or with the
 * full search.
 */
#include "engine/capabilities/world/local_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "engine/capabilities/world/local_fs.h"
#include "tests/support/temp_dir.h"

namespace vintrel::world {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

// "M:<file>:<n>:<text>", "C:<file>:<n>:<text>" or "--", the file relative to `base`.
std::vector<std::string> render(const SearchResult& result, const stdfs::path& base) {
  std::vector<std::string> lines;
  for (const SearchLine& line : result.lines) {
    // A break belongs to no file, so its path, number and text must all be empty. EXPECT is used
    // because gtest's ASSERT macros return void and would not compile in a function that returns a
    // value.
    if (line.kind == SearchLineKind::Break) {
      EXPECT_TRUE(line.path.empty());
      EXPECT_EQ(line.line_number, 0u);
      EXPECT_TRUE(line.text.empty());
      lines.emplace_back("--");
      continue;
    }
    // The text keeps its own newline, which is why the expected strings end in "\n". Making the
    // path relative removes the temporary directory's changing name.
    lines.push_back(std::string(line.kind == SearchLineKind::Match ? "M:" : "C:") +
                    line.path.lexically_relative(base).string() + ":" +
                    std::to_string(line.line_number) + ":" + line.text);
  }
  return lines;
}

// The default cap of 100 is not just a large number: a tree with more matches than that is cut
// short unless the test passes its own cap.
SearchQuery query(std::string pattern, std::size_t context = 0, std::size_t max_matches = 100) {
  SearchQuery q;
  q.pattern = std::move(pattern);
  q.context = context;
  q.max_matches = max_matches;
  return q;
}

// Every search runs with one thread and with several: the answers must be the same.
constexpr std::size_t kThreadCounts[] = {1, 4};

TEST(LocalSearchTest, CollectsMatchesAndContextInWalkOrder) {
  const TempDir dir;
  std::string numbered;
  for (int i = 1; i <= 12; ++i) numbered += "line " + std::to_string(i) + "\n";
  dir.write("a.txt", numbered);
  for (std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    const auto found = search_local(dir.path(), query("^line (2|10)$", 1), threads);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(render(*found, dir.path()),
              (std::vector<std::string>{"C:a.txt:1:line 1\n", "M:a.txt:2:line 2\n",
                                        "C:a.txt:3:line 3\n", "--", "C:a.txt:9:line 9\n",
                                        "M:a.txt:10:line 10\n", "C:a.txt:11:line 11\n"}));
    EXPECT_EQ(found->matches, 2u);
    EXPECT_EQ(found->files_searched, 1u);
  }
}

TEST(LocalSearchTest, StopsAtTheCapWithoutAfterContext) {
  const TempDir dir;
  dir.write("a.txt", "m1\nm2\nm3\nm4\nm5\n");
  for (std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    // All five lines match, so neighbours that would be context for one another must appear once,
    // as matches. The third match fills the cap, and m4 must not follow it as context.
    const auto found = search_local(dir.path(), query("m", 1, 3), threads);
    ASSERT_TRUE(found);
    EXPECT_EQ(render(*found, dir.path()),
              (std::vector<std::string>{"M:a.txt:1:m1\n", "M:a.txt:2:m2\n", "M:a.txt:3:m3\n"}));
    EXPECT_EQ(found->matches, 3u);
  }
}

TEST(LocalSearchTest, ACapOfZeroSearchesNothing) {
  const TempDir dir;
  dir.write("a.txt", "match\n");
  const auto found = LocalFs().search(dir.path(), query("match", 0, 0));
  ASSERT_TRUE(found);
  // Comparing with a default result covers the lines and the counts together, so a file that was
  // opened but gave nothing would show up too.
  EXPECT_EQ(*found, SearchResult{});
}

TEST(LocalSearchTest, ABadPatternFailsBeforeAnythingIsRead) {
  // The directory does not exist either. Getting the pattern's error rather than one about the
  // path shows that the pattern is checked first.
  const auto found = LocalFs().search("/nonexistent/place", query("foo("));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, FsErrorKind::Io);
  EXPECT_EQ(found.error().message, "invalid pattern 'foo(': missing ): foo(");
}

TEST(LocalSearchTest, BinaryFilesGiveNoLines) {
  const TempDir dir;
  // The NUL byte comes after 6 + 3000 bytes, with a match on either side. The first match is
  // therefore met well before the file proves to be binary, and it must still be dropped. The NUL
  // is added as a char because a C string literal would end at it.
  dir.write("bin.dat", std::string("match\n") + std::string(3000, 'x') + '\0' + "match\n");
  dir.write("text.txt", "match\n");
  for (std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    const auto found = search_local(dir.path(), query("match"), threads);
    ASSERT_TRUE(found);
    EXPECT_EQ(render(*found, dir.path()), std::vector<std::string>{"M:text.txt:1:match\n"});
    // The binary file counts as searched although it gives no lines.
    EXPECT_EQ(found->files_searched, 2u);
  }
}

TEST(LocalSearchTest, CapAcrossFilesCountsTheFilesUpToTheOneThatReachedIt) {
  const TempDir dir;
  // One directory, so the walk order is the listing order, which the walk itself reports.
  for (int i = 0; i < 40; ++i) dir.write("f" + std::to_string(i) + ".txt", "hit\nmiss\nhit\n");
  // One thread and no directory filter give the plain listing order, which the file system
  // chooses; the names cannot be assumed to come back sorted.
  const auto order = walk_local(dir.path(), nullptr, CancellationToken::never(), 1);
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), 40u);

  for (std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    // Two hits a file make seven hits three whole files and one hit of the fourth: 3 * 2 + 1.
    // Files that other threads read ahead of that point must not be counted.
    const auto found = search_local(dir.path(), query("hit", 1, 7), threads);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->matches, 7u);
    EXPECT_EQ(found->files_searched, 4u);
    // Files 1-3 whole; file 4 up to its first hit, with no context after it.
    std::vector<std::string> expected;
    // The "miss" line is after-context of the first hit and before-context of the second, yet is
    // listed once. No break separates one file from the next.
    for (int f = 0; f < 3; ++f) {
      const std::string name = (*order)[f].filename().string();
      expected.push_back("M:" + name + ":1:hit\n");
      expected.push_back("C:" + name + ":2:miss\n");
      expected.push_back("M:" + name + ":3:hit\n");
    }
    expected.push_back("M:" + (*order)[3].filename().string() + ":1:hit\n");
    EXPECT_EQ(render(*found, dir.path()), expected);
  }
}

TEST(LocalSearchTest, SkipsFilesAndDirectoriesTheQueryNames) {
  const TempDir dir;
  dir.write("keep/a.txt", "match\n");
  dir.write("skipped/b.txt", "match\n");
  dir.write("keep/c.log", "match\n");
  dir.write(".hidden/d.txt", "match\n");
  for (std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    SearchQuery q = query("match");
    // The directory filter gets a bare name and the file filter a path. Neither one mentions
    // `.hidden`, so d.txt is missing from the answer because the walk leaves hidden directories
    // out by itself.
    q.skip_dir = [](std::string_view name) {
      return name == "skipped";
    };
    q.skip_file = [](const stdfs::path& path) {
      return path.extension() == ".log";
    };
    const auto found = search_local(dir.path(), q, threads);
    ASSERT_TRUE(found);
    EXPECT_EQ(render(*found, dir.path()), std::vector<std::string>{"M:keep/a.txt:1:match\n"});
    EXPECT_EQ(found->files_searched, 1u);
  }
}

TEST(LocalSearchTest, CancellationReturnsWhatWasFoundWithoutAnError) {
  const TempDir dir;
  for (int i = 0; i < 30; ++i) dir.write("f" + std::to_string(i) + ".txt", "match\n");
  for (std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    SearchQuery q = query("match");
    // The token is cancelled before the search starts, so no file may be counted, and the result
    // is still a success.
    q.cancel.cancel();
    const auto found = search_local(dir.path(), q, threads);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->files_searched, 0u);

    // Cancelled from a file filter after a few files: the search ends soon after.
    SearchQuery midway = query("match");
    std::atomic<int> seen = 0;
    // The lambda holds a copy of the query's token, and cancelling the copy has to reach the
    // search: copies share one state. The counter is atomic because several threads may call the
    // filter at once.
    midway.skip_file = [&seen, token = midway.cancel](const stdfs::path&) {
      if (++seen == 5) token.cancel();
      return false;
    };
    const auto partial = search_local(dir.path(), midway, threads);
    ASSERT_TRUE(partial);
    EXPECT_LE(partial->files_searched, 5u);
    // Every file holds exactly one match, so equal counts show that a file is either in the answer
    // and counted, or neither.
    EXPECT_EQ(partial->matches, partial->files_searched);
  }
}

TEST(LocalSearchTest, ParallelSearchGivesTheSequentialAnswer) {
  const TempDir dir;
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 130; ++f) {
      std::string text;
      for (int l = 0; l < 12; ++l) {
        text += (l * 7 + f + d) % 11 == 0 ? "needle here\n" : "hay " + std::to_string(l) + "\n";
      }
      dir.write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", text);
    }
  }
  // The whole tree fits in the default window. The smaller ones are full at once: of files, so
  // that the walking thread also searches, and of lines, so that files wait to be taken up.
  const SearchWindow windows[] = {{}, {.files = 100}, {.lines = 5}, {.files = 0, .lines = 0}};
  // The 1560 files hold at least one needle each, so caps up to 1000 stop the search early and
  // 100000 lets it run to the end.
  for (std::size_t cap : {1, 10, 333, 1000, 100000}) {
    SCOPED_TRACE(cap);
    const auto one = search_local(dir.path(), query("needle", 2, cap), 1);
    ASSERT_TRUE(one);
    for (const SearchWindow& window : windows) {
      SCOPED_TRACE(std::to_string(window.files) + " files, " + std::to_string(window.lines) +
                   " lines");
      // A window of zero files and zero lines must still make progress and finish, not wait for
      // room that never comes.
      const auto many = search_local(dir.path(), query("needle", 2, cap), 8, window);
      ASSERT_TRUE(many);
      EXPECT_EQ(*one, *many);
    }
  }
}

// Many directories, wide and deep, each file with needles on some lines.
void write_deep_tree(const TempDir& dir) {
  // The 30 tops with 5 levels of 4 files make 600 files. The four files of one directory hold 2,
  // 1, 1 and 2 needles in some order, so the 150 directories hold 900 in all.
  for (int top = 0; top < 30; ++top) {
    std::string deep = "t" + std::to_string(top);
    for (int level = 0; level < 5; ++level) {
      for (int f = 0; f < 4; ++f) {
        std::string text;
        for (int l = 0; l < 6; ++l) {
          text += (l + f + level + top) % 4 == 0 ? "needle " + std::to_string(l) + "\n" : "hay\n";
        }
        dir.write(deep + "/f" + std::to_string(f) + ".txt", text);
      }
      // The path grows after the files are written, so level 0 lands in the top directory itself:
      // t0, then t0/l0, then t0/l0/l1.
      deep += "/l" + std::to_string(level);
    }
  }
}

TEST(LocalSearchTest, SearchFedByTheParallelWalkGivesTheOneThreadAnswer) {
  const TempDir dir;
  write_deep_tree(dir);
  // Of the 900 needles, the first three caps cut the search short and the last two do not.
  for (std::size_t cap : {1, 7, 150, 1000, 100000}) {
    SCOPED_TRACE(cap);
    const auto one = search_local(dir.path(), query("needle", 1, cap), 1);
    ASSERT_TRUE(one);
    for (std::size_t threads : {2, 8}) {
      SCOPED_TRACE(threads);
      const auto many = search_local(dir.path(), query("needle", 1, cap), threads);
      ASSERT_TRUE(many);
      EXPECT_EQ(*many, *one);
    }
  }
}

TEST(LocalSearchTest, CancelledParallelSearchKeepsAPrefixOfTheAnswer) {
  const TempDir dir;
  write_deep_tree(dir);
  // The default cap of 100 applies here and below, so "whole" means the first 100 matches, not all
  // 900.
  const auto whole = search_local(dir.path(), query("needle"), 1);
  ASSERT_TRUE(whole);
  for (int after : {1, 40, 300}) {
    SCOPED_TRACE(after);
    SearchQuery q = query("needle");
    std::atomic<int> seen = 0;
    q.skip_file = [&seen, after, token = q.cancel](const stdfs::path&) {
      if (++seen == after) token.cancel();
      return false;
    };
    const auto partial = search_local(dir.path(), q, 8);
    ASSERT_TRUE(partial);
    // This must be an ASSERT: the three-iterator `std::equal` reads as many lines from `whole` as
    // `partial` has, and would run past the end if `partial` were longer.
    ASSERT_LE(partial->lines.size(), whole->lines.size());
    EXPECT_TRUE(std::equal(partial->lines.begin(), partial->lines.end(), whole->lines.begin()));
    EXPECT_LE(partial->files_searched, static_cast<std::size_t>(after));
  }
}

TEST(LocalSearchTest, LinesOfOneFileShareOnePath) {
  const TempDir dir;
  dir.write("a.txt", "m\nm\nx\nm\n");
  dir.write("b.txt", "m\n");
  for (std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    const auto found = search_local(dir.path(), query("m", 1), threads);
    ASSERT_TRUE(found);
    // a.txt gives four lines, with "x" as context between matches, and b.txt gives one.
    ASSERT_EQ(found->lines.size(), 5u);
    std::set<const stdfs::path*> held;
    std::set<std::string> files;
    for (const SearchLine& line : found->lines) {
      // Addresses are collected as well as names. Five lines with two addresses show that the path
      // is stored once per file rather than copied into each line.
      held.insert(&line.path.get());
      files.insert(line.path.native());
    }
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(files.size(), 2u);
  }
}

TEST(LocalWalkTest, ListsRegularFilesThroughTheFileSystem) {
  const TempDir dir;
  dir.write("a.txt", "x");
  dir.write("node_modules/b.js", "x");
  dir.write(".hidden", "x");
  dir.write("sub/c.txt", "x");
  // The two links are treated differently: the link to a file is listed under its own name, while
  // the linked directory is not entered, so c.txt appears once.
  stdfs::create_directory_symlink(dir.path() / "sub", dir.path() / "linked");
  stdfs::create_symlink(dir.path() / "a.txt", dir.path() / "a-link");

  const auto files = LocalFs().walk(
      dir.path(), [](std::string_view name) { return name == "node_modules"; },
      CancellationToken::never());
  ASSERT_TRUE(files);
  std::set<std::string> relative;
  for (const auto& file : *files) relative.insert(file.lexically_relative(dir.path()).string());
  EXPECT_EQ(relative, (std::set<std::string>{"a-link", "a.txt", "sub/c.txt"}));

  const CancellationToken cancelled;
  // Cancelling works through a const token, and a walk cancelled beforehand is an empty success,
  // not an error.
  cancelled.cancel();
  const auto none = LocalFs().walk(dir.path(), nullptr, cancelled);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vintrel::world
