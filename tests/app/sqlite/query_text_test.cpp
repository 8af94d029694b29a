/*
 * Checks that user text put into full-text and LIKE queries is matched as plain text. One test
 * compares the escaped strings themselves; the others run them through a real SQLite database in a
 * temporary folder and compare the ids found. The rows are chosen so that a pattern read as syntax
 * would find a different set.
 */
#include "app/sqlite/query_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/sqlite/sqlite.h"
#include "tests/support/temp_dir.h"

namespace kelvane::sqlite {
namespace {

using kelvane::testing::TempDir;

std::set<std::string> ids_of(Statement& select) {
  std::set<std::string> ids;
  while (true) {
    auto row = select.step();
    EXPECT_TRUE(row) << row.error().message;
    // A failed step and the end of the rows both stop the loop; the failure has already been
    // recorded by the line above.
    if (!row || !*row) return ids;
    ids.insert(*select.text_at(0));
  }
}

TEST(QueryTextTest, PhrasesAndPatternsAreEscaped) {
  EXPECT_EQ(fts5_phrase(R"(say "hi")"), R"("say ""hi""")");
  EXPECT_EQ(fts5_phrase(""), R"("")");
  // Five bytes go in: a, NUL, a quote, b, NUL. Both NULs are left out and the quote is doubled
  // inside the outer pair.
  EXPECT_EQ(fts5_phrase(std::string("a\0\"b\0", 5)), R"("a""b")");
  // The backslash is escaped as well, since it is the escape character itself.
  EXPECT_EQ(like_escape(R"(50%_a\b)"), R"(50\%\_a\\b)");
  EXPECT_EQ(like_contains_pattern("x"), "%x%");
}

// The trigram tokenizer of Debian's SQLite, for real: a phrase finds CJK text inside a word,
// and query text that looks like FTS5 syntax is matched as plain text instead of failing or
// meaning something else.
TEST(QueryTextTest, Fts5TrigramFindsPhrasesLiterally) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "fts.db", kOpenReadWriteCreate);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->execute("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, text, tokenize='trigram')"));
  auto insert = db->prepare("INSERT INTO docs (id, text) VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"cjk", "修复构建脚本的问题"},
      {"ops", "keep a OR b together"},
      {"quote", R"(he said "yes" twice)"},
      {"column", "text:abc is not a filter"},
  };
  for (const auto& [id, text] : docs) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before the binds on each round.
    insert->reset();
    ASSERT_TRUE(insert->bind_text(1, id));
    ASSERT_TRUE(insert->bind_text(2, text));
    ASSERT_TRUE(insert->run());
  }
  struct Case {
    std::string_view name;
    std::string query;
    std::set<std::string> ids;
  };
  // Unquoted, OR would be an operator and "text:" would name the column of that name. The NUL case
  // needs its explicit length of 6 + 1 + 6 bytes, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"cjk inside a word", "构建脚本", {"cjk"}},
      {"case-insensitive", "KEEP A", {"ops"}},
      {"operator words are text", "a OR b", {"ops"}},
      {"quotes are text", R"("yes")", {"quote"}},
      {"a column filter is text", "text:abc", {"column"}},
      {"no match", "nothing here", {}},
      {"a NUL byte is left out", std::string("构建\0脚本", 13), {"cjk"}},
  };
  auto search = db->prepare("SELECT id FROM docs WHERE docs MATCH ?1");
  ASSERT_TRUE(search);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    search->reset();
    ASSERT_TRUE(search->bind_text(1, fts5_phrase(c.query)));
    EXPECT_EQ(ids_of(*search), c.ids);
  }
}

TEST(QueryTextTest, LikePatternsMatchTheirTextLiterally) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "like.db", kOpenReadWriteCreate);
  ASSERT_TRUE(db);
  // Each target row has a near twin: unescaped, "50%" would also find "50x", "a_b" would find
  // "aXb", and "c\d" would find "cd" instead of its own row.
  ASSERT_TRUE(db->execute("CREATE TABLE t (id TEXT, name TEXT);"
                          "INSERT INTO t VALUES ('pct', 'done 50% of it'), ('x', 'done 50x of it'),"
                          "('under', 'a_b'), ('plain', 'aXb'), ('slash', 'c\\d'), ('cd', 'cd');"));
  struct Case {
    std::string_view name;
    std::string text;
    std::set<std::string> ids;
  };
  const Case cases[] = {
      {"percent", "50%", {"pct"}},
      {"underscore", "a_b", {"under"}},
      {"escape character", "c\\d", {"slash"}},
  };
  // SQLite has no default escape character for LIKE, so the clause must name the backslash that
  // the pattern helper inserts.
  auto search = db->prepare("SELECT id FROM t WHERE name LIKE ?1 ESCAPE '\\'");
  ASSERT_TRUE(search);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    search->reset();
    ASSERT_TRUE(search->bind_text(1, like_contains_pattern(c.text)));
    EXPECT_EQ(ids_of(*search), c.ids);
  }
}

}  // namespace
}  // namespace kelvane::sqlite
