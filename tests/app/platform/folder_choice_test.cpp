#include "app/platform/folder_choice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_handoff/package_writer.h"
#include "app/workspace/folder_rules.h"
#include "tests/support/temp_dir.h"

namespace kelvane::platform {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

// A folder picker: the one folder dialog, then the rule of the command the chosen folder goes to.
// The rule answers an error text, or nothing when the folder is taken.
struct Picker {
  std::string_view name;
  std::function<std::optional<std::string>(const stdfs::path&, const stdfs::path& home)> rule;
};

std::optional<std::string> project_rule(const stdfs::path& folder, const stdfs::path&) {
  auto opened = workspace::validate_open_path(folder.string());
  if (!opened) return opened.error().display();
  return std::nullopt;
}

std::optional<std::string> handoff_rule(const stdfs::path& folder, const stdfs::path& home) {
  session_handoff::SourceInventory inventory;
  inventory.session_id = "s1";
  inventory.tool = "claude";
  const session_handoff::HandoffDraft draft{"goal", {}, {}, {}, {}};
  auto written = session_handoff::write_package_in(inventory, draft, "m1", folder, home);
  if (!written) return written.error();
  return std::nullopt;
}

// What lies at the chosen path when "Select" is pressed, and what the picker does with it. Every
// row is run for every picker: the dialog's rule is the same for all, and no picker makes,
// empties or removes a folder the user chose.
TEST(FolderChoiceTest, EveryPickerTakesTheFoldersThereAndMakesNoneForAMissingPath) {
  const Picker pickers[] = {{"project", project_rule}, {"handoff target", handoff_rule}};
  enum class At {
    NewEmptyFolder,
    FolderWithFiles,
    Missing,
    MissingBelowMissing,
    File,
    DeadLink,
    LinkToFolder
  };
  struct Case {
    std::string_view name;
    At at;
    bool dialog_takes;
  };
  const Case cases[] = {
      {"an empty folder made while the dialog was open", At::NewEmptyFolder, true},
      {"a folder holding the user's files", At::FolderWithFiles, true},
      {"a path that does not exist", At::Missing, false},
      {"a path below one that does not exist", At::MissingBelowMissing, false},
      {"a file", At::File, false},
      {"a link to nothing", At::DeadLink, false},
      {"a link to a folder", At::LinkToFolder, true},
  };
  for (const Picker& picker : pickers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(picker.name) + ": " + std::string(c.name));
      TempDir dir;
      const stdfs::path home = dir.path() / "home";
      stdfs::create_directories(home);
      const stdfs::path chosen = dir.path() / "chosen";
      const stdfs::path elsewhere = dir.path() / "elsewhere";
      stdfs::path path = chosen;
      switch (c.at) {
      case At::NewEmptyFolder: stdfs::create_directory(chosen); break;
      case At::FolderWithFiles: (void)dir.write("chosen/notes.md", "mine\n"); break;
      case At::Missing: break;
      case At::MissingBelowMissing: path = chosen / "deeper"; break;
      case At::File: (void)dir.write("chosen", "a file\n"); break;
      case At::DeadLink: stdfs::create_directory_symlink(elsewhere, chosen); break;
      case At::LinkToFolder:
        stdfs::create_directory(elsewhere);
        stdfs::create_directory_symlink(elsewhere, chosen);
        break;
      }
      const bool existed = stdfs::exists(stdfs::symlink_status(chosen));

      const std::optional<std::string> refused = refused_folder({path.string()});
      EXPECT_EQ(!refused, c.dialog_takes);
      if (refused) {
        EXPECT_EQ(*refused, path.string());
      } else {
        EXPECT_EQ(picker.rule(path, home), std::nullopt);
      }

      // Whatever the answer, what the user had is there as it was, and nothing new appeared.
      EXPECT_EQ(stdfs::exists(stdfs::symlink_status(chosen)), existed);
      EXPECT_FALSE(stdfs::exists(chosen / "deeper"));
      EXPECT_EQ(stdfs::exists(chosen / "notes.md"), c.at == At::FolderWithFiles);
      EXPECT_EQ(stdfs::exists(elsewhere), c.at == At::LinkToFolder);
    }
  }
}

TEST(FolderChoiceTest, OneRefusedPathRefusesTheChoice) {
  TempDir dir;
  stdfs::create_directories(dir.path() / "a");
  const std::string a = (dir.path() / "a").string();
  const std::string gone = (dir.path() / "gone").string();
  EXPECT_EQ(refused_folder({a, gone, a}), gone);
  EXPECT_EQ(refused_folder({a}), std::nullopt);
  EXPECT_EQ(refused_folder({""}), "");
}

}  // namespace
}  // namespace kelvane::platform
