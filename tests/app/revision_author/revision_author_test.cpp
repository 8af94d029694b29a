/*
 * Follows an author name from save, which trims it and writes one line under HOME, through load,
 * to apply_to_process_env, which passes it to the process-wide overlay that spawned shells read.
 * The effect on children is observed by starting a real shell and reading what it prints, while
 * getenv shows that the test process's own variable stays untouched. A save by itself does not
 * reach children, so the order is save, apply, then spawn.
 */
#include "app/revision_author/revision_author.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/capabilities/world/env_overlay.h"
#include "engine/capabilities/world/local_shell.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::revision_author {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

constexpr const char* kVariable = "KELVANE_REVISION_AUTHOR";

// Each case has its own HOME, no inherited author, and leaves the process-wide overlay as it
// found it.
class RevisionAuthorTest : public ::testing::Test {
 protected:
  // The overlay outlives the fixture, so an entry left by an apply or a direct set would otherwise
  // carry over into the next case.
  void TearDown() override { vintrel::world::EnvOverlay::process().reset(kVariable); }

  stdfs::path data_dir() const { return home_.path() / ".config" / "kelvane"; }
  stdfs::path file() const { return data_dir() / "revision-author.txt"; }
  void write_file(std::string_view content) const {
    (void)home_.write(".config/kelvane/revision-author.txt", content);
  }

  // What a bash child started through the bash tool's spawn path sees of the variable.
  static std::string seen_by_bash_child() {
    vintrel::world::LocalShell shell;
    // The expansion uses "-" and not ":-", so the fallback is printed when the variable is absent,
    // while a variable set to an empty string prints nothing. Removal and emptiness therefore stay
    // distinguishable.
    auto process = shell.spawn(std::string("printf %s \"${") + kVariable + "-<unset>}\"", {});
    EXPECT_TRUE(process) << (process ? "" : process.error());
    // EXPECT_TRUE records the failure but carries on, so this return keeps the code below from
    // using a process that was never started.
    if (!process) return {};
    std::string out;
    for (;;) {
      auto chunk =
          (*process)->next_chunk(vintrel::Deadline::never(), vintrel::CancellationToken::never());
      if (!chunk || !chunk->has_value()) break;
      if ((*chunk)->kind == vintrel::world::ChunkKind::Stdout) out += (*chunk)->bytes;
    }
    EXPECT_TRUE((*process)->wait(vintrel::Deadline::never(), vintrel::CancellationToken::never()));
    return out;
  }

  // An unset variable gives nullopt and an empty one gives an empty string. The value is copied
  // because later environment changes may invalidate getenv's pointer.
  static std::optional<std::string> own_environment() {
    const char* value = std::getenv(kVariable);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

 private:
  TempDir home_;
  // Must stay below home_, whose path its initialiser reads. Destruction runs in reverse, so this
  // guard ends before the directory object does.
  ScopedEnv home_env_{"HOME", home_.path().string()};

 protected:
  ScopedEnv inherited_{kVariable, std::nullopt};
};

TEST_F(RevisionAuthorTest, PathIsInTheApplicationDataDirectory) {
  EXPECT_EQ(path(), file());
}

TEST_F(RevisionAuthorTest, SavingStoresTheTrimmedAuthorAndChildrenSeeItAfterTheApply) {
  // U+3000 is a space of three bytes in UTF-8, so trimming ASCII blanks alone would leave it in
  // front. The space inside the name stays.
  auto saved = save("  \u3000Ada Lovelace \t\n");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, "Ada Lovelace");
  // The data directory did not exist: it was created with its ancestors.
  EXPECT_EQ(read_file(file()), "Ada Lovelace\n");
  EXPECT_EQ(load(), "Ada Lovelace");

  EXPECT_EQ(seen_by_bash_child(), "<unset>");  // nothing reaches children before the apply
  apply_to_process_env();
  EXPECT_EQ(seen_by_bash_child(), "Ada Lovelace");
  EXPECT_EQ(own_environment(), std::nullopt);  // the process environment is never written
}

TEST_F(RevisionAuthorTest, SavingBlanksDeletesTheFileAndTheApplyRemovesTheVariable) {
  // A value that differs from the saved one, so that a child falling back to the inherited
  // variable would print it and be noticed.
  ScopedEnv inherited(kVariable, "from the parent");
  ASSERT_TRUE(save("Ada"));
  apply_to_process_env();
  ASSERT_EQ(seen_by_bash_child(), "Ada");

  auto saved = save(" \t\n ");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, "");
  EXPECT_FALSE(stdfs::exists(file()));
  apply_to_process_env();
  // Removed for children, even though this process inherited a value.
  EXPECT_EQ(seen_by_bash_child(), "<unset>");
  EXPECT_EQ(own_environment(), "from the parent");
}

TEST_F(RevisionAuthorTest, SavingNoAuthorWithoutAFileCreatesNothing) {
  auto saved = save("");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, "");
  EXPECT_FALSE(stdfs::exists(data_dir()));
}

TEST_F(RevisionAuthorTest, FilesThatHoldNoAuthorLoadAsNone) {
  struct Case {
    std::string_view name;
    std::string_view content;
  };
  // The bytes ff and fe cannot occur in UTF-8, and the readable "Ada" before them does not rescue
  // the file.
  const Case cases[] = {
      {"white space only", " \n\t \u3000\n"},
      {"invalid UTF-8", "Ada \xff\xfe"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted in each round, so that "<unset>" proves the apply removed an entry and did not
    // merely add none.
    vintrel::world::EnvOverlay::process().set(kVariable, "stale");
    write_file(c.content);
    EXPECT_EQ(load(), "");
    apply_to_process_env();
    EXPECT_EQ(seen_by_bash_child(), "<unset>");
  }
  stdfs::remove(file());
  EXPECT_EQ(load(), "");  // no file at all
}

TEST_F(RevisionAuthorTest, AFailedSaveReportsTheSystemsTextUnchanged) {
  // A file where the data directory's parent should be: the folder cannot be made.
  stdfs::create_directories(data_dir().parent_path().parent_path());
  { std::ofstream(data_dir().parent_path()) << "not a folder"; }
  // The blocking file is .config under HOME, so kelvane cannot be created below it.
  auto saved = save("Ada");
  ASSERT_FALSE(saved);
  // Either code may describe the obstacle, depending on which step meets it, so both texts are
  // accepted, but nothing may be added around them.
  EXPECT_TRUE(saved.error().message == std::system_category().message(ENOTDIR) ||
              saved.error().message == std::system_category().message(EEXIST))
      << saved.error().message;
}

}  // namespace
}  // namespace kelvane::revision_author
