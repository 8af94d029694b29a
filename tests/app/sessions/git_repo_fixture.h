// The fixture of the tests that need a real git repository: the service fixture's temporary HOME,
// git's global configuration in that HOME (an identity, "main" as the first branch) with the
// system's configuration switched off, and a project repository with one commit of a text and a
// binary file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/world/process.h"
#include "tests/app/sessions/service_fixture.h"
#include "tests/support/scoped_env.h"

namespace kelvane::sessions {

inline constexpr std::string_view kBinaryBytes("\x00\x01\x02\xff\xfe", 5);

class GitRepoTest : public ServiceTest {
 protected:
  void SetUp() override {
    dir_.write(".gitconfig", "[user]\n\tname = Ada\n\temail = ada@example.com\n"
                             "[init]\n\tdefaultBranch = main\n");
    project_ = dir_.path() / "projects" / "app";
    std::filesystem::create_directories(project_);
    git(project_, {"init", "-q"});
    write(project_ / "a.txt", "one\n");
    write(project_ / "blob.bin", std::string(kBinaryBytes));
    git(project_, {"add", "."});
    git(project_, {"commit", "-q", "-m", "first"});
    project_ = std::filesystem::canonical(project_);
  }

  static std::string git(const std::filesystem::path& folder,
                         const std::vector<std::string>& args) {
    vintrel::world::Command command("git");
    command.args(args).current_dir(folder);
    auto output = vintrel::world::run_command(command);
    EXPECT_TRUE(output && output->status.exited && output->status.code == 0)
        << (output ? output->stderr : output.error().message);
    return output ? output->stdout : std::string();
  }

  static void write(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);
  }

  kelvane::testing::ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  kelvane::testing::ScopedEnv no_global_override_{"GIT_CONFIG_GLOBAL", std::nullopt};
  std::filesystem::path project_;
};

}  // namespace kelvane::sessions
