/*
 * Fills a PathList and reads it back by index, through views() and by iteration, checking that
 * bytes, order and count survive. Entries are compared with the strings that went in, so empty
 * paths and names that are not UTF-8 are covered as well. Views taken early must outlive later
 * growth and a move of the list.
 */
#include "engine/capabilities/search/path_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vintrel::search {
namespace {

namespace fs = std::filesystem;

TEST(PathListTest, KeepsEveryPathsBytesWhateverTheirLengthOrEncoding) {
  struct Case {
    std::string_view name;
    std::string path;
  };
  const Case cases[] = {
      {"short", "/r/a.c"},
      {"empty", ""},
      {"not UTF-8", "/r/\xFF\xFE/bad\x80name"},
      {"with a NUL-free control byte", "/r/\x01\x7F"},
      {"a 255-byte name", "/r/" + std::string(255, 'n')},
      {"longer than a first block", "/r/" + std::string(5000, 'x')},
      {"longer than the largest block", "/r/" + std::string(3 * 1024 * 1024, 'y')},
  };
  PathList list;
  for (const Case& c : cases) list.push_back(c.path);
  // A short entry after the 3 MiB one shows that appending still works once an oversized path has
  // been stored.
  list.push_back("/after/the/long/one");
  ASSERT_EQ(list.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(list.view(i), cases[i].path);
    EXPECT_EQ(list[i].native(), cases[i].path);
  }
  EXPECT_EQ(list.view(std::size(cases)), "/after/the/long/one");
}

TEST(PathListTest, ViewsStayValidAsTheListGrows) {
  PathList list;
  std::vector<std::string> expected;
  std::vector<std::string_view> early;
  for (int i = 0; i < 200000; ++i) {
    expected.push_back("/tree/dir" + std::to_string(i % 97) + "/file" + std::to_string(i));
    list.push_back(expected.back());
    // Keeps a view of entries 0, 1000, 2000 and so on while the list still grows, so early[i]
    // belongs to expected[i * 1000].
    if (i % 1000 == 0) early.push_back(list.view(static_cast<std::size_t>(i)));
  }
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < early.size(); ++i) EXPECT_EQ(early[i], expected[i * 1000]);

  std::size_t at = 0;
  for (std::string_view view : list.views()) EXPECT_EQ(view, expected[at++]);
  // Without this check an iteration that ended early would pass, since the loop compares only what
  // it is given.
  EXPECT_EQ(at, expected.size());
  at = 0;
  for (const fs::path& path : list) EXPECT_EQ(path.native(), expected[at++]);
  EXPECT_EQ(at, expected.size());

  // A copy holds its own bytes; a move keeps the views it had.
  PathList copy = list;
  EXPECT_EQ(copy, list);
  // Taken before the move, because the moved-from list is not read again. Equal addresses prove
  // that the bytes stayed where they were.
  const char* first = list.view(0).data();
  PathList moved = std::move(list);
  EXPECT_EQ(moved.view(0).data(), first);
  EXPECT_EQ(moved, copy);
}

TEST(PathListTest, JoinsADirectoryAndANameWithOneSlash) {
  PathList list;
  list.push_joined("/r", "a.c");
  list.push_joined("/r/", "b.c");
  list.push_joined("/", "c.c");
  // An empty directory joins as the root does: the result is /d.c, not the relative d.c.
  list.push_joined("", "d.c");
  list.push_joined("rel", "\xFF.c");
  const std::vector<fs::path> expected = {"/r/a.c", "/r/b.c", "/c.c", "/d.c", "rel/\xFF.c"};
  EXPECT_EQ(list.to_paths(), expected);
}

TEST(PathListTest, ComparesEntriesInOrder) {
  PathList a;
  PathList b;
  EXPECT_EQ(a, b);
  a.push_back("/x");
  EXPECT_NE(a, b);
  b.push_back("/x");
  EXPECT_EQ(a, b);
  a.push_back("/y");
  b.push_back("/z");
  EXPECT_NE(a, b);
  EXPECT_TRUE(PathList().empty());
}

}  // namespace
}  // namespace vintrel::search
