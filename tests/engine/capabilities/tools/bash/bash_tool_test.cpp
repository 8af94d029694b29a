/*
 * Runs real shell commands through BashTool and compares its whole reply: output, standard error,
 * exit status, notes and errors. The base fixture uses a clock that moves only when a test
 * advances it, so a limit of 300 seconds is reached at once. Tests that interrupt a command start
 * it on a second thread, learn its process group through a named pipe, then advance the clock or
 * cancel, and join before reading the result. The last test uses the tool's default clock, for a
 * command that leaves a program running.
 */
#include "engine/capabilities/tools/bash/bash_tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "engine/toolkit/json.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools::bash {
namespace {

using kelvane::testing::group_exists;
using kelvane::testing::GroupReaper;
using kelvane::testing::read_fifo_line;
using kelvane::testing::TempDir;
using kernel::ToolContext;
using kernel::ToolResult;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The reason between these two parts differs from case to case, so tests compare only the start
// and the end.
constexpr std::string_view kInvalidPrefix = "bash: invalid arguments: ";
constexpr std::string_view kInvalidSuffix = R"(. Expected {"command":"<shell command>"}.)";

// A bash command that prints exactly `bytes`.
std::string printing(std::string_view bytes) {
  std::string command = "printf '";
  // Escaping every byte lets NULs, quotes and percent signs reach the output unchanged. The bytes
  // are read as unsigned, since a negative char would be widened: 0xE4 must give `\xe4`, not
  // `\xffffffe4`.
  for (unsigned char b : bytes) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", b);
    command += escaped;
  }
  return command + "'";
}

// Building the JSON through the library escapes the quotes and backslashes that the test commands
// are full of.
std::string args_for(std::string_view command) {
  return json::Json{{"command", command}}.dump();
}

// The text expected after a reply whose timeout was out of range: note(300, 900) tells of a clamp
// to 300s for a request of 900.
std::string note(int limit, int requested) {
  return "\n\n(note: `timeout` clamped to " + std::to_string(limit) +
         "s — this tool allows 1–300s; you requested " + std::to_string(requested) + "s.)";
}

class BashToolTest : public ::testing::Test {
 protected:
  ToolResult run(std::string_view arguments) {
    ToolContext context;
    context.working_dir = dir_.path();
    return tool_.execute(arguments, context);
  }

  TempDir dir_;
  ManualClock clock_;
  // Built from dir_ and clock_, so it has to be declared after both.
  BashTool tool_{SensitivePaths(dir_.path() / "home", ".vintrel"), clock_};
};

TEST_F(BashToolTest, DescribesItselfToTheModel) {
  EXPECT_EQ(tool_.name(), "bash");
  const std::string description = tool_.description();
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 2);
  EXPECT_TRUE(description.starts_with("Run a shell command in the working directory and return "
                                      "its combined stdout/stderr and exit code."));
  EXPECT_TRUE(description.ends_with("`mysql -e '…'`."));
  const std::string schema = R"json({
    "type": "object",
    "properties": {
      "command": {"type": "string", "description": "The shell command to run"},
      "timeout": {"type": "integer", "description": "Max seconds to wait (default 60, max 300)"}
    },
    "required": ["command"]
  })json";
  // Both sides are compared as parsed JSON, so the layout of the text above plays no part.
  EXPECT_EQ(tool_.parameters_schema(), json::Json::parse(schema));
}

TEST_F(BashToolTest, ReadsItsArgumentsAndClampsTheTimeout) {
  struct Case {
    std::string_view name;
    std::string arguments;
    std::string expected;  // empty: invalid arguments
  };
  // Whole numbers out of range are clamped, 0 to 1 and 900 to 300, but a negative, fractional or
  // text timeout makes the arguments invalid. The array form gives the command first and the
  // timeout second.
  const Case cases[] = {
      {"no timeout: no note", R"({"command":"true"})", "(no output)"},
      {"null timeout counts as absent", R"({"command":"true","timeout":null})", "(no output)"},
      {"unknown keys are ignored", R"({"command":"true","why":"x"})", "(no output)"},
      {"the maximum: no note", R"({"command":"true","timeout":300})", "(no output)"},
      {"zero becomes one second", R"({"command":"true","timeout":0})", "(no output)" + note(1, 0)},
      {"above the maximum", R"({"command":"true","timeout":900})", "(no output)" + note(300, 900)},
      {"the array form", R"(["echo hi", 0])", "hi\n" + note(1, 0)},
      {"negative timeout", R"({"command":"true","timeout":-1})", ""},
      {"fractional timeout", R"({"command":"true","timeout":1.5})", ""},
      {"text timeout", R"({"command":"true","timeout":"5"})", ""},
      {"missing command", R"({"timeout":5})", ""},
      {"command not text", R"({"command":5})", ""},
      {"repeated key", R"({"command":"true","command":"false"})", ""},
      {"not JSON", "echo hi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = run(c.arguments);
    // Empty can mark the invalid cases because even a command that prints nothing answers "(no
    // output)".
    if (c.expected.empty()) {
      EXPECT_TRUE(result.is_error);
      EXPECT_TRUE(result.output.starts_with(kInvalidPrefix)) << result.output;
      EXPECT_TRUE(result.output.ends_with(kInvalidSuffix)) << result.output;
    } else {
      EXPECT_FALSE(result.is_error);
      EXPECT_EQ(result.output, c.expected);
    }
  }
}

TEST_F(BashToolTest, AnswersThePolicyQuestionsFromTheCommand) {
  struct Case {
    std::string_view name;
    std::string arguments;
    bool risky;
    bool parallel_safe;
    std::string scope;                 // "=" stands for the arguments text itself
    std::optional<std::string> group;  // the allow-all group
  };
  const std::string unreadable = R"({"command":5})";
  // The answers are independent: reading a key file is risky and still parallel-safe, while `make`
  // is neither. Arguments that cannot be read get the cautious answers, risky and not
  // parallel-safe, with their own text as the scope. Runs of blanks are collapsed in a scope, so
  // "cat   ~/.ssh/id_rsa" becomes "cat ~/.ssh/id_rsa".
  const Case cases[] = {
      {"a harmless read", args_for("ls -la"), false, true, "", "bash"},
      {"a harmless write", args_for("make  test"), false, false, "", "bash"},
      {"a destructive command", args_for("rm -rf src"), true, false, "", "bash"},
      {"invalid arguments", unreadable, true, false, "=", "bash"},
      {"not JSON", "ls", true, false, "=", "bash"},
      // Credential reads, sensitive and outside targets need approval, and an "always" answer
      // covers only the exact command.
      {"reads a key file", args_for("cat   ~/.ssh/id_rsa"), true, true, "cat ~/.ssh/id_rsa",
       std::nullopt},
      {"overwrites a sensitive file", args_for("echo x > /etc/hosts"), true, false,
       "echo x > /etc/hosts", std::nullopt},
      {"deletes a sensitive file", args_for("mv a /etc/ssh/sshd_config"), true, false,
       "mv a /etc/ssh/sshd_config", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_.risk(c.arguments), c.risky);
    EXPECT_EQ(tool_.parallel_safe(c.arguments), c.parallel_safe);
    EXPECT_EQ(tool_.always_grant_scope(c.arguments), c.scope == "=" ? c.arguments : c.scope);
    EXPECT_EQ(tool_.allow_all_group(c.arguments), c.group);
  }
  EXPECT_FALSE(tool_.read_only_hint());
  EXPECT_FALSE(tool_.self_bounds_output());
  EXPECT_EQ(tool_.take_policy_intervention(ToolResult{}), std::nullopt);
}

TEST_F(BashToolTest, FormatsOutputStandardErrorAndTheExitStatus) {
  // "编译成功，共有三个警告。请检查日志文件。" in GBK.
  const std::string gbk = "\xB1\xE0\xD2\xEB\xB3\xC9\xB9\xA6\xA3\xAC\xB9\xB2\xD3\xD0\xC8\xFD\xB8\xF6"
                          "\xBE\xAF\xB8\xE6\xA1\xA3\xC7\xEB\xBC\xEC\xB2\xE9\xC8\xD5\xD6\xBE"
                          "\xCE\xC4\xBC\xFE\xA1\xA3";
  struct Case {
    std::string_view name;
    std::string command;
    std::string expected;
  };
  // A bracketed line begins on a new line, so "abc" without a line feed gets one before "[exit
  // code 3]". Of a line rewritten with carriage returns only the last state stays, here "100%".
  // The two bytes left of a three-byte character become one U+FFFD. The `s` suffix on the UTF-16
  // texts keeps their NUL bytes; a plain literal would end at the first.
  const Case cases[] = {
      {"an empty command", "", "(no output)"},
      {"only blanks and line feeds", "printf '  \\n\\n \\t'", "(no output)"},
      {"nothing printed, exit 3", "exit 3", "[exit code 3]"},
      {"no final line feed, exit 3", "printf abc; exit 3", "abc\n[exit code 3]"},
      {"standard error after the output", "printf abc; echo oops >&2; exit 1",
       "abc\n[stderr]\noops\n[exit code 1]"},
      {"standard error alone", "echo oops >&2", "[stderr]\noops\n"},
      {"blank standard error is left out", "echo '   ' >&2; echo hi", "hi\n"},
      {"killed by a signal", "echo bye; kill -9 $$", "bye\n[process terminated by signal]"},
      {"terminal sequences vanish", "printf '\\033]0;title\\007\\033[32mgreen\\033[0m\\n'",
       "green\n"},
      {"a progress line keeps its final state", "printf '10%%\\r50%%\\r100%%\\n'", "100%\n"},
      {"carriage return and line feed", "printf 'a\\r\\nb\\r\\n'", "a\nb\n"},
      {"GBK output", printing(gbk), "编译成功，共有三个警告。请检查日志文件。"},
      {"UTF-16LE output with a byte-order mark", printing("\xFF\xFEo\0k\0\n\0"s), "ok\n"},
      {"UTF-16LE output without a byte-order mark", printing("h\0e\0l\0l\0o\0\n\0"s), "hello\n"},
      {"a character cut off at the end", printing("ab\xE4\xB8"), "ab\uFFFD"},
      {"standard input is at its end at once", "cat; read x; echo \"end $?\"", "end 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = run(args_for(c.command));
    // A non-zero exit status or a signal is reported in the text and is not a tool error.
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, c.expected);
  }
}

TEST_F(BashToolTest, RunsInTheWorkingDirectory) {
  const ToolResult result = run(args_for("pwd"));
  // Canonical, because the temporary path may run through a symbolic link.
  EXPECT_EQ(result.output, std::filesystem::canonical(dir_.path()).string() + "\n");
}

TEST_F(BashToolTest, ReportsAShellThatCannotStartWithoutTheNote) {
  ToolContext context;
  context.working_dir = dir_.path() / "missing";
  // Timeout 0 would add the clamping note to the reply of a shell that ran, so its absence here is
  // part of the check.
  const ToolResult result = tool_.execute(R"({"command":"true","timeout":0})", context);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, "bash: failed to spawn shell: No such file or directory");
}

TEST_F(BashToolTest, KeepsOnlyTheHeadAndTheTailOfHugeOutput) {
  // 3,000,000 bytes of a three-byte character: both cuts fall inside a character.
  const ToolResult result =
      run(args_for("yes 中 | tr -d '\\n' | head -c 3000000; echo; echo end >&2"));
  EXPECT_FALSE(result.is_error);
  // The total is 3,000,000 bytes plus the line feed of `echo`. Taking off the two kept parts of
  // 1,048,576 bytes leaves 902,849 omitted. The text on standard error is not counted in it.
  const std::string notice = "[" + std::to_string(3000001 - 2 * 1024 * 1024) +
                             " bytes of output omitted — only the first 1048576 and the last "
                             "1048576 bytes are kept; redirect the output to a file and search "
                             "or read it in parts to see the rest]";
  const std::size_t at = result.output.find(notice);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(result.output.find("\uFFFD"), std::string::npos);
  const std::string head = result.output.substr(0, at);
  // 1,048,576 is 349,525 * 3 + 1, so one byte of a further character lies before the cut. It is
  // dropped rather than shown as U+FFFD.
  EXPECT_EQ(head.size(), 349525u * 3 + 1);  // whole characters, then the line feed
  EXPECT_TRUE(head.starts_with("中中中"));
  EXPECT_TRUE(head.ends_with("中\n"));
  EXPECT_TRUE(result.output.ends_with("中\n[stderr]\nend\n"));
  EXPECT_LT(result.output.size(), 2 * 1024 * 1024 + 512);
}

class BashToolGroupTest : public BashToolTest {
 protected:
  // Runs `script` on a thread, after it has written its pid (the group id) into a named pipe;
  // returns that id once the shell is running.
  int start(std::string_view script, std::string arguments_tail = "") {
    // The pipe must exist before the shell starts, or the redirection would create an ordinary
    // file of that name.
    const std::string fifo = (dir_.path() / "pid").string();
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string command = "echo $$ > '" + fifo + "'; " + std::string(script);
    std::string arguments = args_for(command);
    // Inserted before the closing brace: `{"command":"x"}` with the tail `,"timeout":1` becomes
    // `{"command":"x","timeout":1}`.
    if (!arguments_tail.empty()) arguments.insert(arguments.size() - 1, arguments_tail);
    // The arguments are copied because start() returns while the thread still runs. The thread
    // writes result_, so a test may read it only through finish().
    runner_ = std::jthread([this, arguments] {
      ToolContext context;
      context.working_dir = dir_.path();
      context.cancel = cancel_;
      result_ = tool_.execute(arguments, context);
    });
    // Waits until the shell has written its id. Text that is no number gives 0, which the check
    // below reports.
    const int pgid = std::atoi(read_fifo_line(fifo).c_str());
    EXPECT_GT(pgid, 0);
    return pgid;
  }

  // Joins the thread, so it is called once for each start().
  ToolResult finish() {
    runner_.join();
    return result_;
  }

  GroupReaper reaper_;
  CancellationToken cancel_;
  std::jthread runner_;
  ToolResult result_;
};

TEST_F(BashToolGroupTest, ATimeOutKillsTheWholeGroup) {
  struct Case {
    std::string_view name;
    std::string timeout;
    Duration limit;
    std::string expected;
  };
  // A request of 500 seconds is clamped, so advancing the clock by 300 is enough to end it. The
  // message for the maximum does not suggest a larger timeout, and the note follows it.
  const Case cases[] = {
      {"below the maximum", R"(,"timeout":1)", 1s,
       "bash: timed out after 1s — pass a larger `timeout` (up to 300s) if this command "
       "legitimately needs longer, or run it with `bash_start` to background it."},
      {"at the maximum, clamped", R"(,"timeout":500)", 300s,
       "bash: timed out after 300s, which is this tool's maximum. A longer single command is not "
       "available — run it with `bash_start` (it backgrounds the command and returns "
       "immediately), then collect output with `bash_poll` and stop it with `bash_kill`." +
           note(300, 500)},
  };
  // Both rounds use the same pipe name, and mkfifo fails on a name that exists, so each round
  // first removes the old pipe.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_.path() / "pid").c_str());
    // The inner subshell exits at once and leaves its `sleep` without its parent, yet in the same
    // group; killing only the shell or its children would miss it. The word "partial" is printed
    // but does not appear in the reply to a timeout.
    const int pgid = start("sleep 1000 & (sleep 1000 &); echo partial; sleep 1000", c.timeout);
    // The tool must already be waiting on the clock. If time moved before its wait began, the
    // limit could be counted from the later time and never be reached.
    clock_.wait_for_sleepers(1);
    clock_.advance(c.limit);
    const ToolResult result = finish();
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, c.expected);
    GroupReaper::reap(pgid);
    EXPECT_FALSE(group_exists(pgid));
  }
}

TEST_F(BashToolGroupTest, CancellingKillsTheWholeGroup) {
  const int pgid = start("sleep 1000 & sleep 1000 | cat");
  // The manual clock is not advanced, so only the cancellation can end this command.
  cancel_.cancel();
  const ToolResult result = finish();
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, "bash: cancelled before completion.");
  GroupReaper::reap(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(BashToolGroupTest, CancellationIsLookedAtBeforeTheOutcome) {
  // Cancelled before the call, so even a command that would succeed at once is reported as
  // cancelled. The clamping note is still added, unlike after a failed start.
  cancel_.cancel();
  ToolContext context;
  context.working_dir = dir_.path();
  context.cancel = cancel_;
  const ToolResult result = tool_.execute(R"({"command":"true","timeout":0})", context);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, "bash: cancelled before completion." + note(1, 0));
}

// The drain after the shell's exit waits for quiet on the real clock here: a quarter of a second.
TEST(BashToolDaemonTest, ACommandWhoseBackgroundProgramHoldsThePipesStillCompletes) {
  const TempDir dir;
  const GroupReaper reaper;
  BashTool tool(SensitivePaths(dir.path() / "home", ".vintrel"));
  ToolContext context;
  context.working_dir = dir.path();
  // The background `sleep` inherits the output pipes and keeps them open, so a tool that read
  // until end of file would wait for it long after the shell's exit.
  const ToolResult result = tool.execute(args_for("sleep 1000 & echo $!"), context);
  EXPECT_FALSE(result.is_error);
  const int background = std::atoi(result.output.c_str());
  ASSERT_GT(background, 0);
  EXPECT_EQ(result.output, std::to_string(background) + "\n");
  EXPECT_EQ(::kill(background, 0), 0) << "the background program keeps running";
  // The group is looked up while the program still lives, because its id cannot be asked for once
  // the process is gone. The test has to end the group itself, as the tool leaves the program
  // running.
  const int pgid = ::getpgid(background);
  ::kill(-pgid, SIGKILL);
  GroupReaper::reap(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

}  // namespace
}  // namespace vintrel::tools::bash
