/*
 * Checks find_on_path with two temporary directories on PATH: the first regular, executable file
 * in PATH order wins, and an absent name or an unset PATH gives no result.
 */
#include "engine/capabilities/tools/program_path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

TEST(FindOnPath, TakesTheFirstExecutableFileInPathOrder) {
  TempDir first;
  TempDir second;
  first.write("plain", "not executable");
  // The directory gets mode 0755, so its execute bits alone would make it look like a program.
  std::filesystem::create_directory(first.path() / "dir");
  ::chmod((first.path() / "dir").c_str(), 0755);
  for (const char* name : {"plain", "dir", "tool"}) {
    const auto file = second.write(name, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0755);
  }
  const auto late = first.write("tool", "#!/bin/sh\n");
  ::chmod(late.c_str(), 0755);

  // The leading "::" adds two empty entries, which must not keep the search from reaching the real
  // directories.
  ScopedEnv path("PATH", "::" + first.path().native() + ":" + second.path().native());
  EXPECT_EQ(find_on_path("plain"), second.path() / "plain");
  EXPECT_EQ(find_on_path("dir"), second.path() / "dir");
  EXPECT_EQ(find_on_path("tool"), first.path() / "tool");
  EXPECT_EQ(find_on_path("absent"), std::nullopt);

  ScopedEnv unset("PATH", std::nullopt);
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

}  // namespace
}  // namespace vintrel::tools
