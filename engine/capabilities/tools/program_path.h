// Where a program named without a directory would be found: the first executable regular file of
// that name in the directories of this process's PATH, as the operating system looks it up.
//
// The tools that start outside programs look them up first, so that a program that is not
// installed is told apart from one that could not be started, and the version probe and the run
// are sure to start the same file.
//
//   auto program = find_on_path("ast-grep");
//   if (!program) return err("ast_grep: the `ast-grep` binary is not installed ...");
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vintrel::tools {

// None when PATH is unset or no directory of it holds an executable file named `name`; empty
// directories of PATH are passed over.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace vintrel::tools
