// Runs an outside program to completion, for tests that compare with a real tool (git, rg).
//
// The child gets exactly the environment given (nothing is inherited), standard input from
// `input`, and its standard output and error captured.
//
//   auto rg = find_program("rg");
//   if (!rg) GTEST_SKIP() << "rg is not installed";
//   ChildResult listed = run_program({rg->string(), "--files"}, {"HOME=/tmp/h"}, "", dir);
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// `name` looked up in the directories of this process's `PATH`.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Runs `argv` (argv[0] a path) in `cwd` with environment `env` ("NAME=value" entries) and
// `input` on standard input, and waits for it.
ChildResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::string_view input, const std::filesystem::path& cwd);

// The environment of an oracle program (git, rg) that must see only the case's own `home`: HOME,
// no system git configuration, the C locale and this process's PATH.
std::vector<std::string> oracle_env(const std::filesystem::path& home);

// The lines of a program's output, without their line feeds, as a set (`rg --files`).
std::set<std::string> output_lines(std::string_view out);

}  // namespace kelvane::testing
