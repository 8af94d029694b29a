/*
 * Exercises a bullet-list memory file through real files: entries are parsed from it, appended,
 * deduplicated and removed, and lines that are not entries must survive. A store is bound to a
 * path and reads the disk on use, so the tests compare both what it returns and the bytes left
 * behind. Later tests cover how a scope name picks the path, when a .gitignore is written beside a
 * local store, and how several stores are rendered together.
 */
#include "engine/capabilities/memory/memory_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capabilities/engine_home.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::memory {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using Entries = std::vector<std::string>;

// An entry is a line whose first non-blank text is a hyphen and a space. Indentation and trailing
// blanks go, but exactly one space is taken with the bullet: "-   word" loads as "word" with two
// spaces before it.
TEST(MemoryStoreTest, LoadsOnlyHyphenBulletLines) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Entries entries;
  };
  const Case cases[] = {
      {"mixed lines",
       "# Memory\n\n- Prefers tabs\n  - Uses pnpm  \n* star bullet\n",
       {"Prefers tabs", "Uses pnpm"}},
      {"hyphen without space and lone hyphen", "-text\n-\n", {}},
      {"spaces after the bullet stay", "-   word\n", {"  word"}},
      {"crlf line ends", "- a\r\n- b\r\n", {"a", "b"}},
      {"last line without line end", "- a\n- b", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EQ(MemoryStore(dir.write("memory.md", c.text)).load(), c.entries);
  }
}

TEST(MemoryStoreTest, MissingFileHasNothingAndRemovingCreatesNothing) {
  TempDir dir;
  const MemoryStore store(dir.path() / "sub" / "memory.md");
  EXPECT_TRUE(store.load().empty());
  EXPECT_EQ(store.full_text().value(), "");
  // Removing from a missing file succeeds with an empty list and must not create the parent
  // directory as a side effect.
  EXPECT_TRUE(store.remove_matching("x").value().empty());
  EXPECT_FALSE(stdfs::exists(dir.path() / "sub"));
}

TEST(MemoryStoreTest, LargeFileLoadsTheEntriesOfItsTailFromTheFirstFullLine) {
  TempDir dir;
  std::string text = "- head entry\n";
  while (text.size() < 70'000 - 20) text += "filler line of prose\n";
  text += "- tail entry\n";
  const stdfs::path path = dir.write("memory.md", text);
  // The line cut by the 64 KiB boundary is dropped, even when it looks like an entry.
  EXPECT_EQ(MemoryStore(path).load(), Entries{"tail entry"});

  // With 65,536 bytes for 64 KiB, text holds 69,998 bytes and cut is 4462. The two entry lines
  // take 26 bytes, so crafted is (cut - 1) + 26 + (kMaxLoadBytes - 25), again cut + kMaxLoadBytes.
  // The tail therefore starts one byte past the hyphen of "- cut entry", and "- whole entry" is
  // the first line it holds completely.
  const std::size_t cut = text.size() - kMaxLoadBytes;
  std::string crafted(cut - 1, 'x');
  crafted += "- cut entry\n- whole entry\n";
  crafted += std::string(kMaxLoadBytes - 25, 'y');
  EXPECT_EQ(MemoryStore(dir.write("big.md", crafted)).load(), Entries{"whole entry"});

  // A tail that starts right after a line feed starts with a whole line, which is kept.
  std::string aligned(100, 'z');
  aligned += '\n';
  aligned += "- first whole entry\n";
  aligned += std::string(kMaxLoadBytes - 21, 'w');
  aligned += '\n';
  // The sum is 100 + 1 + 20 + (kMaxLoadBytes - 21) + 1, so the tail starts at offset 101, on the
  // hyphen just after the first line feed. Changing the entry text means changing the 21 too.
  ASSERT_EQ(aligned.size() - kMaxLoadBytes, 101u);
  EXPECT_EQ(MemoryStore(dir.write("aligned.md", aligned)).load(), Entries{"first whole entry"});
}

TEST(MemoryStoreTest, InvalidUtf8LoadsNothingAndFailsFullText) {
  TempDir dir;
  const MemoryStore store(dir.write("memory.md", "- a\n\xff\n"));
  // One bad byte discards the valid entry "a" as well. load() has no error channel and returns an
  // empty list, so full_text() is the call that reports the failure.
  EXPECT_TRUE(store.load().empty());
  EXPECT_FALSE(store.full_text().has_value());
}

TEST(MemoryStoreTest, AppendPutsEachEntryOnItsOwnLine) {
  TempDir dir;
  const stdfs::path path = dir.write("deep/memory.md", "# Notes\n- first");
  const MemoryStore store(path);
  // The file ends without a line feed, so append must add one first, or the result would be "-
  // first- second". The blanks around the new entry are trimmed.
  ASSERT_TRUE(store.append("  second  ").has_value());
  EXPECT_EQ(read_file(path), "# Notes\n- first\n- second\n");

  const MemoryStore fresh(dir.path() / "a" / "b" / "memory.md");
  ASSERT_TRUE(fresh.append("x").has_value());
  EXPECT_EQ(read_file(fresh.path()), "- x\n");
  EXPECT_FALSE(stdfs::exists(dir.path() / "a" / "b" / ".gitignore"));
}

TEST(MemoryStoreTest, AppendDedupedComparesIgnoringAsciiCase) {
  TempDir dir;
  const MemoryStore store(dir.write("memory.md", "- Uses pnpm\n"));
  // False means an equal entry was already there and nothing was written. Whole entries are
  // compared, so the extra "!" below makes a new one.
  EXPECT_EQ(store.append_deduped(" uses PNPM ").value(), false);
  EXPECT_EQ(read_file(store.path()), "- Uses pnpm\n");
  EXPECT_EQ(store.append_deduped("Uses pnpm!").value(), true);
  EXPECT_EQ(store.load(), (Entries{"Uses pnpm", "Uses pnpm!"}));
}

TEST(MemoryStoreTest, RemoveMatchingDropsEntriesInAnyCaseAndKeepsOtherLines) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view needle;
    Entries removed;
    std::string_view after;
  };
  // The needle is a substring matched against entry text, not the raw line, so "prose tabs" stays.
  // A leading bullet is dropped from "- A", leaving "A" to match "a-b". The bare bullet "- " must
  // not shrink to an empty needle, which would match and delete every entry; it looks for a hyphen
  // instead. Unlike append_deduped, case folding here goes beyond ASCII.
  const Case cases[] = {
      {"upper-case needle",
       "# H\n- uses Tabs\nprose tabs\n- other\n",
       "TABS",
       {"uses Tabs"},
       "# H\nprose tabs\n- other\n"},
      {"empty needle matches every entry", "# H\n- a\n  - b\n", "", {"a", "b"}, "# H\n"},
      {"crlf rewritten with lf", "- a\r\nkeep\r\n- b\r\n", "A", {"a"}, "keep\n- b\n"},
      {"unicode lower-casing", "- ÄPFEL\n- birne\n", "äpfel", {"ÄPFEL"}, "- birne\n"},
      {"a quoted bullet is not part of the needle", "- a-b\n-c\n", "- A", {"a-b"}, "-c\n"},
      {"a hyphen matches only entries holding one",
       "# H\n- a-b\n- c\n",
       "-",
       {"a-b"},
       "# H\n- c\n"},
      {"a bare bullet matches only entries holding a hyphen", "- a\n- b\n", "- ", {}, "- a\n- b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const MemoryStore store(dir.write("memory.md", c.text));
    EXPECT_EQ(store.remove_matching(c.needle).value(), c.removed);
    EXPECT_EQ(read_file(store.path()), c.after);
  }
}

TEST(MemoryStoreTest, RemoveMatchingReplacesTheFileWholeAndKeepsItsMode) {
  TempDir dir;
  const stdfs::path path = dir.write("memory.md", "- a\n- b\n");
  stdfs::permissions(path, stdfs::perms(0600));
  const MemoryStore store(path);
  ASSERT_EQ(store.remove_matching("a").value(), Entries{"a"});
  EXPECT_EQ(read_file(path), "- b\n");
  // A replacement file created with default permissions could open private notes to other users,
  // so the old mode has to be carried over.
  EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all, stdfs::perms(0600));
  // Nothing is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(store.remove_matching("zzz").value().empty());
}

TEST(MemoryStoreTest, LocalStoreIsKeptOutOfGit) {
  {
    TempDir project;
    const MemoryStore store = MemoryStore::local(project.path() / ".vintrel");
    EXPECT_TRUE(store.ensure_gitignored());
    ASSERT_TRUE(store.append("secret plan").has_value());
    EXPECT_EQ(store.path(), project.path() / ".vintrel" / "local" / "memory.md");
    // The pattern "*" covers everything in the directory, the .gitignore itself included.
    EXPECT_EQ(read_file(project.path() / ".vintrel" / "local" / ".gitignore"), "*\n");
  }
  struct Case {
    std::string_view name;
    std::string_view root_ignore;
    bool creates;
  };
  // The project's own rules decide: a file is created only if they leave memory.md unignored. In
  // the negation case the later "!memory.md" overrides "*.md", so protection is still needed.
  const Case cases[] = {
      {"project ignores the product directory", ".vintrel/\n", false},
      {"project ignores memory files", "memory.md\n", false},
      {"a negation keeps it tracked", "*.md\n!memory.md\n", true},
      {"unrelated rules", "build/\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    project.write(".gitignore", c.root_ignore);
    const MemoryStore store = MemoryStore::local(project.path() / ".vintrel");
    ASSERT_TRUE(store.append("x").has_value());
    EXPECT_EQ(stdfs::exists(project.path() / ".vintrel" / "local" / ".gitignore"), c.creates);
  }
  {
    TempDir project;
    const stdfs::path own = project.write(".vintrel/local/.gitignore", "other\n");
    ASSERT_TRUE(MemoryStore::local(project.path() / ".vintrel").append("x").has_value());
    // An existing .gitignore is left byte for byte as it was, whatever it lists.
    EXPECT_EQ(read_file(own), "other\n");
  }
}

TEST(MemoryStoreTest, ForDisplayRendersStoresWithTextUnderTheirLabels) {
  TempDir dir;
  const MemoryStore local(dir.write("l/memory.md", "- one\n"));
  const MemoryStore blank(dir.write("b/memory.md", " \n\t\n"));
  const MemoryStore missing(dir.path() / "m" / "memory.md");
  const MemoryStore global(dir.write("g/memory.md", "- two"));
  const std::string shown =
      MemoryStore::for_display(
          {{"Local", local}, {"Blank", blank}, {"Missing", missing}, {"Global", global}})
          .value();
  // Blank and missing stores are skipped without a heading. Each text keeps its own ending, so the
  // line feed of "- one" plus the two-character separator gives three in a row, while "- two" ends
  // without one.
  EXPECT_EQ(shown, "## " + local.path().string() + "\n\n[Local]\n- one\n\n\n## " +
                       global.path().string() + "\n\n[Global]\n- two");
  EXPECT_EQ(MemoryStore::for_display({}).value(), "");

  const MemoryStore broken(dir.write("x/memory.md", "\xff"));
  // One undecodable store fails the whole rendering, even though the store before it is readable,
  // and the message starts with the path at fault.
  auto failed = MemoryStore::for_display({{"Local", local}, {"Broken", broken}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with(broken.path().string() + ": "));
}

TEST(MemoryStoreTest, AnEmptyEngineHomeKeepsTheGlobalFileInTheAppDataDir) {
  // An empty VINTREL_HOME means unset: the global memory file must not land in the working
  // directory as "memory.md".
  const TempDir home;
  const TempDir project;
  const ScopedEnv user_home("HOME", home.path().string());
  const ScopedEnv engine_home("VINTREL_HOME", "");
  // Both variables must be overridden before this line, since the home directory is looked up
  // here.
  const capabilities::ProductDirs dirs(capabilities::vintrel_home_dir(), ".vintrel");
  const MemoryStore global = memory_path_for_scope(dirs, "global", project.path());
  EXPECT_EQ(global.path(), home.path() / ".config" / "kelvane" / "memory.md");
}

TEST(MemoryStoreTest, ScopesNameTheirFilesAndRoundTrip) {
  TempDir home;
  TempDir project;
  const capabilities::ProductDirs dirs(home.path(), ".vintrel");
  struct Case {
    std::string_view scope;
    stdfs::path path;
    bool ignored;
  };
  // Scope names are case-sensitive and an unknown one falls back to the project file, so "Local"
  // is neither local nor ignored. The last two cases share one path.
  const Case cases[] = {
      {"local", project.path() / ".vintrel" / "local" / "memory.md", true},
      {"global", home.path() / "memory.md", false},
      {"project", project.path() / ".vintrel" / "memory.md", false},
      {"Local", project.path() / ".vintrel" / "memory.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    const MemoryStore store = memory_path_for_scope(dirs, c.scope, project.path());
    EXPECT_EQ(store.path(), c.path);
    EXPECT_EQ(store.ensure_gitignored(), c.ignored);
    const std::string entry = "remember " + std::string(c.scope);
    ASSERT_TRUE(store.append_deduped(entry).value());
    // A second store built from the same scope reads the entry back, which shows that the text
    // reached the file and not just the first object.
    const Entries loaded = memory_path_for_scope(dirs, c.scope, project.path()).load();
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(loaded.back(), entry);
    EXPECT_EQ(store.remove_matching(entry).value(), Entries{entry});
  }
}

}  // namespace
}  // namespace vintrel::memory
