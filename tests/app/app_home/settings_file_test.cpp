#include "app/app_home/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace kelvane::settings_file {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::file_mode;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;

bool is_json_object(std::string_view text) {
  return text.starts_with('{');
}

TEST(SettingsFileRead, WhatCannotBeReadIsNone) {
  TempDir dir;
  EXPECT_EQ(read_text(dir.write("a.json", "{}")), "{}");
  EXPECT_EQ(read_text(dir.path() / "missing.json"), std::nullopt);
  stdfs::create_directories(dir.path() / "folder.json");
  EXPECT_EQ(read_text(dir.path() / "folder.json"), std::nullopt);
}

TEST(SettingsFileReplace, LeavesAPrivateFileInAPrivateFolder) {
  struct Case {
    std::string_view name;
    bool folder_exists;
    bool file_exists;
  };
  const Case cases[] = {
      {"nothing there yet", false, false},
      {"a wide folder", true, false},
      {"a wide file in a wide folder", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    const stdfs::path folder = dir.path() / "home" / ".config" / "kelvane";
    const stdfs::path file = folder / "auth.json";
    if (c.folder_exists) {
      stdfs::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
    }
    if (c.file_exists) {
      dir.write("home/.config/kelvane/auth.json", "{}");
      ::chmod(file.c_str(), 0644);
    }
    ASSERT_TRUE(replace(file, R"({"token":"t"})", is_json_object));
    EXPECT_EQ(read_file(file), R"({"token":"t"})");
    EXPECT_EQ(file_mode(file), 0600U);
    EXPECT_EQ(file_mode(folder), 0700U);
    EXPECT_FALSE(stdfs::exists(corrupt_path(file)));
  }
}

TEST(SettingsFileReplace, KeepsWhatTheReaderCannotUseAside) {
  struct Case {
    std::string_view name;
    std::string old_text;
  };
  const Case cases[] = {
      {"refused by its reader", "key=sk-only-copy"},
      {"not UTF-8", "{\"key\":\"\xff\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    const stdfs::path file = dir.write("kelvane/sorbel.json", c.old_text);
    dir.write("kelvane/sorbel.json.corrupt", "an older copy");
    ASSERT_TRUE(replace(file, "{}", is_json_object));
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(read_file(corrupt_path(file)), c.old_text);
  }
}

TEST(SettingsFileReplace, AFolderInTheFilesPlaceFailsAndStaysPut) {
  TempDir dir;
  const stdfs::path file = dir.path() / "kelvane" / "providers.json";
  stdfs::create_directories(file / "inside");
  EXPECT_FALSE(replace(file, "{}", is_json_object));
  EXPECT_TRUE(stdfs::is_directory(file / "inside"));
  EXPECT_FALSE(stdfs::exists(corrupt_path(file)));
  // Reading it is "cannot be read", not a thrown exception.
  EXPECT_EQ(read_text(file), std::nullopt);
}

}  // namespace
}  // namespace kelvane::settings_file
