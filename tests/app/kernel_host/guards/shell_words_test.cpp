/*
 * Checks the helpers that take a shell line apart: cutting it into segments, splitting a segment
 * into words, skipping wrappers such as `sudo` or `env`, and naming the program that is left.
 * `simple_command` yields the combined result, a bare program name with unquoted arguments. The
 * splitting is purely textual and does not honour quotes, and the expected values record that.
 * `parse_bash_command` comes before all this and reads the line from the tool's JSON arguments.
 */
#include "app/kernel_host/guards/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::shell_words {
namespace {

using Words = std::vector<std::string>;

// Copies the remaining words into a vector of their own while `words` is still alive, so the
// result does not depend on that local.
Words stripped(std::string_view segment) {
  const Words words = split_words(segment);
  const auto rest = strip_command_wrappers(words);
  return Words(rest.begin(), rest.end());
}

TEST(ShellWordsTest, WrappersInFrontOfTheProgramAreSkipped) {
  struct Case {
    std::string_view segment;
    Words expected;
  };
  // Wrappers are peeled off in rounds, together with their options. In `timeout 2.5 1m vite` both
  // numbers count as durations and are dropped. `npm exec` is a wrapper but `npm run` is not, and
  // a shell is skipped only with `-c`, so `zsh script.sh` stays whole.
  const Case cases[] = {
      {"open index.html", {"open", "index.html"}},
      {"FOO=1 BAR=2 open x", {"open", "x"}},
      {"sudo exec time nohup command open x", {"open", "x"}},
      {"npx vite", {"vite"}},
      {"bunx open x", {"open", "x"}},
      {"env -i DISPLAY=:0 --unset=X xdg-open u", {"xdg-open", "u"}},
      {"env", {}},
      {"timeout -s KILL -k 5 --signal TERM --kill-after 3 -v 10s vite", {"vite"}},
      {"timeout 2.5 1m vite", {"vite"}},
      {"timeout s vite", {"s", "vite"}},  // a bare unit is no duration
      {"sh -c open x", {"open", "x"}},
      {"bash -c 'open x'", {"'open", "x'"}},
      {"dash -c vite", {"vite"}},
      {"zsh script.sh", {"zsh", "script.sh"}},
      {"bash", {"bash"}},
      {"npm exec vite", {"vite"}},
      {"pnpm dlx serve", {"serve"}},
      {"npm run dev", {"npm", "run", "dev"}},
      {"yarn", {"yarn"}},
      {"/usr/bin/sudo 'env' open x", {"open", "x"}},
      {"--flag=1 open", {"--flag=1", "open"}},  // an option is not an assignment
      // Eight rounds, then the words stand as they are.
      {"a=1 a=2 a=3 a=4 a=5 a=6 a=7 a=8 a=9 open", {"a=9", "open"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(stripped(c.segment), c.expected);
  }
}

TEST(ShellWordsTest, ProgramNameAndSimpleCommand) {
  EXPECT_EQ(command_program_name("'/usr/bin/Open'"), "Open");
  EXPECT_EQ(command_program_name(R"(C:\Tools\chrome.exe)"), "chrome.exe");
  EXPECT_EQ(command_program_name("\"\""), "");

  // `sudo`, `env` and `A=1` are skipped and `/bin/open` is cut to its last part. The quoted `a b`
  // has already been split in two, and each half then loses its stray quote.
  const SimpleCommand simple = simple_command("sudo env A=1 /bin/open \"a b\" 'c'");
  EXPECT_EQ(simple.program, "open");
  EXPECT_EQ(simple.arguments, (Words{"a", "b", "c"}));
  EXPECT_EQ(simple_command("  ").program, "");
}

TEST(ShellWordsTest, SegmentsAreCutWithoutLookingAtQuotes) {
  // Segments are trimmed and empty ones dropped, so the closing `;;` adds nothing to the six
  // letters.
  EXPECT_EQ(split_segments(" a;b\n c && d || e | f ;; "), (Words{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(split_segments("echo 'a;b'"), (Words{"echo 'a", "b'"}));
}

TEST(ShellWordsTest, BashCommandIsReadStrictly) {
  EXPECT_EQ(parse_bash_command(R"({"command":"ls","timeout":3})"), "ls");
  // A repeated key gives no command at all, rather than a choice between the first and the last
  // value.
  EXPECT_EQ(parse_bash_command(R"({"command":"ls","command":"rm -rf /"})"), std::nullopt);
  EXPECT_EQ(parse_bash_command(R"({"command":3})"), std::nullopt);
  EXPECT_EQ(parse_bash_command(R"(["ls"])"), std::nullopt);
  EXPECT_EQ(parse_bash_command("{"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::shell_words
