/*
 * Pins three decisions about shell command text: whether a command may run in parallel, what
 * normalized form a grant stores, and when an "always" grant is tied to one command. The first two
 * are tables of input and expected answer. The last passes the same command both as JSON arguments
 * and as plain text, and expects the normalized form back only for sensitive paths.
 */
#include "engine/capabilities/tools/bash/shell_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools::bash {
namespace {

using kelvane::testing::TempDir;

TEST(ParallelSafeCommand, AcceptsOnlyCommandsThatProvablyReadAndPrint) {
  struct Case {
    std::string_view command;
    bool safe;
  };
  // An output redirection passes only to the unquoted word /dev/null or to another descriptor; the
  // quoted '/dev/null' is refused. Expansions, assignments, subshells, here-documents, comments
  // and incomplete syntax are refused too, whatever command they surround.
  const Case cases[] = {
      {"ls -la", true},
      {"cat a.txt | wc -l", true},
      {"grep -rn foo src 2>/dev/null", true},
      {"cd src && ls", true},
      {"find . -name x", true},
      {"head -n 5 < notes.txt", true},
      {"ls 2>&1", true},
      {"  echo 'a  b' \"c\" d\"e\"  ", true},
      {"seq 3; true || false", true},
      {"ls > /dev/null 2>&1", true},
      {"cat \"/dev/null\" > /dev/null", true},
      {"ls > '/dev/null'", false},
      {"", false},
      {" \t\n", false},
      {"git status", false},
      {"cat a > b", false},
      {"echo hi >> log", false},
      {"ls 2>err.txt", false},
      {"ls >&2", true},
      {"ls 1>&2 > out", false},
      {"find . -name x -delete", false},
      {"find . -exec rm {} ;", false},
      {"find . -execdir rm {} +", false},
      {"find . -fprint0 out", false},
      {"ls | sort", false},
      {"ls | xargs rm", false},
      {"echo $HOME", false},
      {"echo ${HOME}", false},
      {"echo $(rm -rf x)", false},
      {"echo `id`", false},
      {"FOO=1 ls", false},
      {"(ls)", false},
      {"cat <<EOF\nhi\nEOF", false},
      {"cat <<< hi", false},
      {"ls # look", false},
      {"/bin/ls", false},
      {"ls && (", false},
      {"if true; then ls; fi", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(is_parallel_safe_command(c.command), c.safe);
  }
}

TEST(ParallelSafeCommand, WalksDeeplyNestedCommandsWithoutRecursion) {
  std::string command = "ls";
  // Builds a pipeline of 5001 stages. Appending one unaccepted stage must flip the answer, which
  // shows that the walk reaches the far end of the chain.
  for (int i = 0; i < 5000; ++i) command += " | cat";
  EXPECT_TRUE(is_parallel_safe_command(command));
  EXPECT_FALSE(is_parallel_safe_command(command + " | sort"));
}

TEST(NormalizeCommandForGrant, CollapsesWhiteSpaceAndDropsComments) {
  struct Case {
    std::string_view command;
    std::string_view normalized;
  };
  // Collapsing also applies inside quotes, and a newline becomes a space. A # starts a comment
  // only at the start of a word, so a#b survives.
  const Case cases[] = {
      {"git   push\t origin", "git push origin"},
      {"  rm -rf x  # tidy up\n", "rm -rf x"},
      {"echo 'a    b'", "echo 'a b'"},
      {"echo a#b", "echo a#b"},
      {"ls\n# note\ncat f", "ls cat f"},
      {"ls\u3000-la", "ls -la"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(normalize_command_for_grant(c.command), c.normalized);
  }
}

TEST(ShellAlwaysGrantScope, IsEmptyUnlessTheArgumentsMentionASensitivePath) {
  TempDir home;
  const SensitivePaths sensitive(home.path() / ".vintrel-home", ".vintrel");
  // An empty scope means the grant is not narrowed to this command.
  const auto scope = [&](std::string_view command) {
    return shell_always_grant_scope(sensitive, json::Json{{"command", command}}.dump(), command);
  };
  EXPECT_EQ(scope("ls   -la"), "");
  EXPECT_EQ(scope("cat  ~/.ssh/id_rsa   # keys"), "cat ~/.ssh/id_rsa");
  EXPECT_EQ(scope("grep TOKEN .env"), "grep TOKEN .env");
}

}  // namespace
}  // namespace vintrel::tools::bash
