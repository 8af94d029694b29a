// The client against real language servers: each is started in a project, given a file with an
// error, reports it, and is gone with its whole process group once the client is dropped. A
// server that is not installed skips its case (scripts/setup installs them all).
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "engine/capabilities/codeintel/lsp/client.h"
#include "tests/support/child_program.h"
#include "tests/support/process_group.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace vintrel::codeintel {
namespace {

using kelvane::testing::GroupReaper;
using kelvane::testing::TempDir;

struct ServerCase {
  std::string name;
  std::string program;  // a name on PATH, or a path
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> files;  // the project; the first is synced
  std::string language_id;
  std::string expected;  // part of the message of one reported diagnostic

  friend void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }
};

std::optional<std::filesystem::path> locate(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return std::filesystem::path(program);
    return std::nullopt;
  }
  return kelvane::testing::find_program(program);
}

class LspRealServerTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(LspRealServerTest, ReportsTheErrorOfAFileAndGoesWithTheClient) {
  const ServerCase& c = GetParam();
  const auto program = locate(c.program);
  if (!program) GTEST_SKIP() << c.program << " is not installed (scripts/setup installs it)";
  TempDir dir;
  // The servers keep caches under HOME: a home of the test's own.
  const kelvane::testing::ScopedEnv home("HOME", (dir.path() / "home").string());
  std::filesystem::create_directories(dir.path() / "home");
  const std::filesystem::path project = dir.path() / "project";
  for (const auto& [name, content] : c.files) dir.write("project/" + name, content);
  const std::filesystem::path file = project / c.files.front().first;

  GroupReaper reaper;
  auto client = LspClient::spawn({.command = program->string(), .args = c.args}, project);
  ASSERT_TRUE(client) << client.error().message;
  const int group = (*client)->process_group();
  ASSERT_TRUE((*client)->sync_document(file, c.language_id, c.files.front().second));
  const auto found = (*client)->wait_for_diagnostics(file, kelvane::testing::kRealTimeLimit);
  ASSERT_FALSE(found.empty()) << "no diagnostics from " << c.name;
  bool reported = false;
  for (const Diagnostic& d : found) {
    EXPECT_EQ(d.file, file.string());
    if (d.message.find(c.expected) != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported) << found.front().display_line();

  client->reset();
  GroupReaper::reap(group);
  EXPECT_FALSE(kelvane::testing::group_exists(group));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LspRealServerTest,
    ::testing::Values(ServerCase{"clangd",
                                 "clangd",
                                 {"--background-index=false"},
                                 {{"main.cpp", "int main() { return undeclared_name; }\n"},
                                  {"compile_flags.txt", "-std=c++17\n"}},
                                 "cpp",
                                 "undeclared_name"},
                      ServerCase{"pylsp",
                                 "pylsp",
                                 {},
                                 {{"app.py", "import os\n"}},
                                 "python",
                                 "'os' imported but unused"},
                      ServerCase{
                          "typescript",
                          std::string(kelvane::test_paths::kLanguageServersBin) +
                              "/typescript-language-server",
                          {"--stdio"},
                          {{"index.ts", "const count: number = \"three\";\nexport { count };\n"}},
                          "typescript",
                          "is not assignable to type 'number'"}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vintrel::codeintel
