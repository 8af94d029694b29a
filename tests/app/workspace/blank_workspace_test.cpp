/*
 * Exercises the naming and creation of empty project folders against real directories on disk. The
 * tests put entries under a shared parent folder and then ask for a name or a new folder, so the
 * expected number depends on what was created before the call. Naming goes through a free
 * function, while suggesting, creating and registering go through the service. Three ways of
 * handling a taken name are told apart: suggest the next one, create the next one, or refuse.
 */
#include "app/workspace/blank_workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/workspace_service.h"
#include "tests/app/workspace/registry_fixture.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::kMissingOpenPath;

class BlankWorkspaceTest : public testing::RegistryTest {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use service_
  // without checking it for null.
  void SetUp() override {
    service_ = start();
    ASSERT_TRUE(service_);
    parent_ = folder("parent");
  }
  void occupy(std::string_view name) const { stdfs::create_directory(stdfs::path(parent_) / name); }

  std::shared_ptr<WorkspaceService> service_;
  std::string parent_;
};

TEST_F(BlankWorkspaceTest, NextFreeNameCountsUpFromTheTrimmedName) {
  occupy("demo");
  occupy("demo 2");
  occupy("taken");
  // The link's target is never created. A lookup that follows links would report this name as
  // free, which is what the "dangling" case guards against.
  stdfs::create_symlink(stdfs::path(parent_) / "nowhere", stdfs::path(parent_) / "dangling");
  struct Case {
    std::string_view name;
    std::string given;
    std::string expected;
  };
  // For " demo " the blanks go first, then "demo" and "demo 2" are found taken, which leaves "demo
  // 3". Numbering starts at 2, as "taken 2" shows.
  const Case cases[] = {
      {"free, trimmed", "  fresh \t", "fresh"},
      {"two taken", " demo ", "demo 3"},
      {"a file takes a name too", "taken", "taken 2"},
      {"a dangling link takes a name too", "dangling", "dangling 2"},
      {"Chinese", "新项目", "新项目"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = next_free_blank_name(parent_, c.given);
    ASSERT_TRUE(name) << name.error().display();
    EXPECT_EQ(*name, c.expected);
  }
}

TEST_F(BlankWorkspaceTest, NamesAreRefusedWhenInvalidOrAllTaken) {
  occupy("full");
  // With the bare name this makes exactly 100 taken names. The search has to end there with an
  // error instead of going on to "full 101".
  for (int n = 2; n <= 100; ++n) occupy("full " + std::to_string(n));
  struct Case {
    std::string_view name;
    std::string given;
    std::string_view message;
  };
  const Case cases[] = {
      {"empty", "", kBlankNameInvalid},
      {"blanks", " \u3000 ", kBlankNameInvalid},
      {"slash", "a/b", kBlankNameInvalid},
      {"backslash", "a\\b", kBlankNameInvalid},
      {"a hundred taken", "full", kBlankNoFreeName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = next_free_blank_name(parent_, c.given);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().display(), c.message);
  }
}

TEST_F(BlankWorkspaceTest, SuggestionChecksTheParentFirst) {
  occupy("demo");
  auto suggested = service_->suggest_blank_name(parent_ + "/./", "demo");
  ASSERT_TRUE(suggested) << suggested.error().display();
  EXPECT_EQ(*suggested, "demo 2");
  auto missing = service_->suggest_blank_name(parent_ + "/none", "demo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), kMissingOpenPath);
}

TEST_F(BlankWorkspaceTest, CreateDirMakesTheNextFreeFolderAndRegistersNothing) {
  occupy("Demo");
  auto created = service_->create_blank_dir(parent_, " Demo ");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(*created, parent_ + "/Demo 2");
  EXPECT_TRUE(stdfs::is_directory(*created));
  EXPECT_TRUE(service_->recent().empty());

  // The folder made by the first call now counts as taken, so the same name moves on from "Demo 2"
  // to "Demo 3".
  auto again = service_->create_blank_dir(parent_, "Demo");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, parent_ + "/Demo 3");

  auto invalid = service_->create_blank_dir(parent_, "a/b");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), kBlankNameInvalid);
}

TEST_F(BlankWorkspaceTest, CreateOpensTheNewFolderAsAProject) {
  auto created = service_->create_blank(parent_, "  demo ");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->path, parent_ + "/demo");
  EXPECT_EQ(created->name, "demo");
  EXPECT_TRUE(stdfs::is_directory(parent_ + "/demo"));
  ASSERT_EQ(service_->recent().size(), 1u);

  struct Case {
    std::string_view name;
    std::string parent;
    std::string given;
    std::string_view message;
  };
  // "demo" exists since the call above. create_blank refuses a taken name, whereas
  // create_blank_unique would number it.
  const Case cases[] = {
      {"target exists", parent_, "demo", kBlankTargetExists},
      {"invalid name", parent_, "x\\y", kBlankNameInvalid},
      {"missing parent", parent_ + "/none", "demo", kMissingOpenPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = service_->create_blank(c.parent, c.given);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.message);
  }
  // Still the one project from the successful call: a refused creation must not leave an entry
  // behind.
  EXPECT_EQ(service_->recent().size(), 1u);
}

TEST_F(BlankWorkspaceTest, CreateUniqueTakesTheNextFreeName) {
  occupy("Demo");
  auto created = service_->create_blank_unique(parent_, "Demo");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->path, parent_ + "/Demo 2");
  EXPECT_EQ(created->name, "Demo 2");
}

TEST_F(BlankWorkspaceTest, TheDefaultParentIsTheDocumentsFolder) {
  auto parent = WorkspaceService::default_blank_parent_dir();
  ASSERT_TRUE(parent) << parent.error().display();
  EXPECT_EQ(*parent, (home() / "Documents").string());

  // Not there yet: the open-path check refuses it, and nothing is created.
  auto refused = service_->create_blank_in_documents("Notes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kMissingOpenPath);
  EXPECT_FALSE(stdfs::exists(home() / "Documents"));

  // Creating "Notes" along with its parent makes the name taken, so the next call has to answer
  // "Notes 2".
  stdfs::create_directories(home() / "Documents" / "Notes");
  auto created = service_->create_blank_in_documents("Notes");
  ASSERT_TRUE(created) << created.error().display();
  // canonical() needs an existing path, so it is applied to the parent folder, and the new name is
  // appended afterwards.
  EXPECT_EQ(created->path, (stdfs::canonical(home() / "Documents") / "Notes 2").string());
}

}  // namespace
}  // namespace kelvane::workspace
