/*
 * Tests the path from a tool call's JSON arguments to a yes or no on sensitive targets.
 * bash_command extracts the command, redirect_write_targets and scan_destructive_bash find what it
 * would overwrite or remove, and destructive_targets_sensitive gives the final answer for the
 * whole call. Each function is driven by a table of its own. Only the last test depends on the
 * environment, so its fixture sets HOME and puts it back.
 */
#include "engine/capabilities/tools/bash/workspace_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vintrel::tools::bash {
namespace {

using Paths = std::vector<std::string>;

DestructiveScan targets(Paths paths) {
  return DestructiveScan::Targets{std::move(paths)};
}

// These three outcomes carry no paths. NoTargets means nothing is destroyed, while Unresolved
// means something is but its path cannot be told: dynamic when the text depends on run time, as in
// "rm $F", and not dynamic when a relative path follows a cd.
const DestructiveScan kNoTargets = DestructiveScan::NoTargets{};
const DestructiveScan kDynamic = DestructiveScan::Unresolved{.dynamic = true};
const DestructiveScan kAfterCd = DestructiveScan::Unresolved{.dynamic = false};

TEST(BashCommandTest, ReadsTheCommandField) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::optional<std::string> expected;
  };
  // A repeated top-level command key is refused, since readers of the JSON could disagree on which
  // value counts. Repeats of other keys, or a command key in a nested object, do not matter.
  const Case cases[] = {
      {"object", R"({"command":"ls -l","timeout":5})", "ls -l"},
      {"array of one string", R"(["rm x"])", "rm x"},
      {"array of two", R"(["a","b"])", std::nullopt},
      {"array of a number", "[1]", std::nullopt},
      {"not json", "rm -rf /", std::nullopt},
      {"no command", R"({"cmd":"ls"})", std::nullopt},
      {"command twice", R"({"command":"ls","command":"rm -rf ~"})", std::nullopt},
      {"other key twice", R"({"a":1,"a":2,"command":"ls"})", "ls"},
      {"nested command key does not count twice", R"({"command":"ls","x":{"command":1}})", "ls"},
      {"not a string", R"({"command":["rm"]})", std::nullopt},
      {"trailing garbage", R"({"command":"ls"} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bash_command(c.arguments), c.expected);
  }
  // Nested too deep to read safely: not a command.
  const std::string deep =
      R"({"command":"ls","x":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  // 200,000 nested arrays must yield nullopt rather than exhaust the stack, even though the
  // command field itself is well formed and comes first.
  EXPECT_EQ(bash_command(deep), std::nullopt);
}

TEST(RedirectWriteTargetsTest, ListsOverwrittenFiles) {
  struct Case {
    std::string_view name;
    std::string_view command;
    // nullopt means a target exists but is known only at run time; an empty list means that no
    // file is written. Mixing them up would turn an unknown target into none.
    std::optional<Paths> expected;
  };
  // Appending counts as writing, and the null device and standard error do not. Inside [[ ]] and
  // (( )) a > is a comparison, so only the redirection after the closing brackets is listed.
  const Case cases[] = {
      {"plain", "echo hi > out.txt", Paths{"out.txt"}},
      {"descriptor duplication ignored", "echo hi > out.txt 2>&1", Paths{"out.txt"}},
      {"null device", "echo hi >/dev/null 2>/dev/stderr", Paths{}},
      {"append and segments", "cat a >> log; ls > 'b c'", Paths{"log", "b c"}},
      {"clobber", "echo x >| f", Paths{"f"}},
      {"input is no target", "sort < in", Paths{}},
      {"dynamic", "echo x > $OUT", std::nullopt},
      {"substitution", "echo x > `name`", std::nullopt},
      {"test comparison", "[[ $a > $b ]] && echo x > f", Paths{"f"}},
      {"arithmetic comparison", "(( a > b ))", Paths{}},
      {"unclosed test", "[[ a > b", Paths{}},
      {"after the test", "[[ -n x ]] > f", Paths{"f"}},
      {"last word", "echo >", Paths{}},
      {"continued line", "echo x \\\n > f", Paths{"f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redirect_write_targets(c.command), c.expected);
  }
}

TEST(ScanDestructiveBashTest, FindsDestroyedPaths) {
  struct Case {
    std::string_view name;
    std::string_view command;
    DestructiveScan expected;
  };
  // Order matters in the comparison: redirection targets come before operands, so "rm a > log"
  // gives log, then a. mv lists its sources too because they disappear, whereas cp lists only the
  // destination. After a cd, absolute and ~ paths still resolve, and a run-time operand is
  // reported as dynamic rather than as relative.
  const Case cases[] = {
      {"empty", "", kNoTargets},
      {"blank", "  \n ", kNoTargets},
      {"rm", "rm -rf build dist", targets({"build", "dist"})},
      {"mv", "mv a b", targets({"a", "b"})},
      {"cp destination", "cp a b c", targets({"c"})},
      {"cp target directory", "cp -t out a b", targets({"out"})},
      {"cp long target directory", "cp --target-directory=out a", targets({"out"})},
      {"cp target directory after operands", "cp a b --target-directory out", targets({"out"})},
      {"mv attached target directory", "mv -tout a", targets({"a", "out"})},
      {"rmdir", "rmdir d", targets({"d"})},
      {"unlink shred truncate", "unlink a; shred -u b; truncate -s 0 c",
       targets({"a", "b", "0", "c"})},
      // Everything after "--" is an operand, even a name that starts with "-".
      {"operands after double dash", "rm -- -x", targets({"-x"})},
      {"options after operands", "rm foo -rf", targets({"foo"})},
      {"redirect target", "echo hi > out.txt 2>&1", targets({"out.txt"})},
      {"null device", "echo hi >/dev/null", kNoTargets},
      {"redirections first", "cat a >> log; rm x", targets({"log", "x"})},
      {"test expression", "[[ $a > $b ]] && rm f", targets({"f"})},
      {"dynamic operand", "rm $F", kDynamic},
      {"dynamic redirect", "echo x > $OUT", kDynamic},
      {"dynamic target directory", "cp -t \"$D\" a", kDynamic},
      {"relative after cd", "cd sub && rm -rf tmp", kAfterCd},
      {"dynamic after cd", "cd sub && rm $F", kDynamic},
      {"absolute after cd", "cd sub && rm -rf /tmp/x", targets({"/tmp/x"})},
      {"home after cd", "cd sub && rm ~/x", targets({"~/x"})},
      {"dd of", "dd if=a of=/dev/disk2", targets({"/dev/disk2"})},
      {"dd without of", "dd if=a", kNoTargets},
      {"dd dynamic", "dd if=a of=$X", kDynamic},
      {"timeout", "timeout 10 rm f", targets({"f"})},
      {"timeout with options", "timeout -s KILL 10 rm f", targets({"f"})},
      {"sudo", "sudo rm f", targets({"f"})},
      {"sudo with user", "sudo -u root rm ~/.ssh/id", targets({"~/.ssh/id"})},
      {"stdbuf attached option", "stdbuf -oL rm f", targets({"f"})},
      {"nohup", "nohup rm f", targets({"f"})},
      {"assignment", "FOO=1 rm f", targets({"f"})},
      {"escaped command", "\\rm f", targets({"f"})},
      {"quoted operand", "rm 'a b'", targets({"a b"})},
      {"continued line", "rm a \\\n  b", targets({"a", "b"})},
      {"redirect inside rm ends operands", "rm a > log", targets({"log", "a"})},
      {"pipeline", "ls | grep x", kNoTargets},
      {"rm without operands", "rm -rf", kNoTargets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_destructive_bash(c.command), c.expected);
  }
}

// Gives the tests a fixed HOME, so that ~ expands to the same directory on each machine.
class DestructiveTargetsSensitiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before HOME is overwritten, and copied into a string because the pointer from getenv
    // may not survive the setenv that follows.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override {
    // A HOME that was unset before the test is removed again, not left as an empty value, so later
    // tests in the process see the environment they would have had.
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Empty when HOME was not set at all, which is different from holding an empty string.
  std::optional<std::string> saved_home_;
};

TEST_F(DestructiveTargetsSensitiveTest, AnswersForOneToolCall) {
  const SensitivePaths sensitive("/home/tester/.vintrel", ".vintrel");
  struct Case {
    std::string_view name;
    std::string_view arguments;
    bool expected;
  };
  // Only destruction counts, so reading ~/.ssh/id_rsa is false here. Targets that cannot be
  // resolved are answered true, as for "rm -rf $DIR" or a relative path after cd, while arguments
  // that yield no command are answered false. Dot-dot segments are folded first:
  // /tmp/../etc/passwd is judged as /etc/passwd.
  const Case cases[] = {
      {"harmless delete", R"({"command":"rm -rf build"})", false},
      {"no destruction", R"({"command":"cat ~/.ssh/id_rsa"})", false},
      {"key file by name", R"({"command":"rm id_rsa"})", true},
      {"home key store", R"({"command":"rm -rf ~/.ssh"})", true},
      {"system file by redirect", R"({"command":"echo x > /etc/hosts"})", true},
      {"system file through dot dot", R"({"command":"rm /tmp/../etc/passwd"})", true},
      {"engine credentials", R"({"command":"mv /home/tester/.vintrel/auth.toml x"})", true},
      {"behind sudo with user", R"({"command":"sudo -u root rm /etc/sudoers"})", true},
      {"dynamic target", R"({"command":"rm -rf $DIR"})", true},
      {"relative target after cd", R"({"command":"cd ~/.ssh && rm authorized_keys"})", true},
      {"not json", "rm -rf ~/.ssh", false},
      {"no command", R"({"cmd":"rm -rf ~/.ssh"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(destructive_targets_sensitive(sensitive, c.arguments), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::tools::bash
