/*
 * Drives the memory tool through its JSON arguments and then checks both its reply and the
 * Markdown files it leaves behind. Entries live in one file per scope: global under the home
 * directory, project and local under the working directory. The tests follow an entry from
 * remember through list to forget, and they check which calls ask for approval and which are
 * refused. Within one test the calls share those files, so their order matters.
 */
#include "engine/capabilities/tools/memory_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kernel::ToolResult;

class MemoryToolTest : public ::testing::Test {
 protected:
  // Goes through a JSON value, so the arguments are well formed. Tests that need exact text, such
  // as a positional list, use run_raw instead.
  ToolResult run(const json::Json& args) { return run_raw(json::dump(args)); }
  ToolResult run_raw(std::string_view args) {
    kernel::ToolContext context;
    context.working_dir = project();
    return tool_.execute(args, context);
  }

  stdfs::path home() const { return dir_.path() / "home"; }
  // The fixture does not create this directory, so remembering has to make the missing directories
  // itself.
  stdfs::path project() const { return dir_.path() / "project"; }
  stdfs::path global_file() const { return home() / "memory.md"; }
  stdfs::path project_file() const { return project() / ".vintrel" / "memory.md"; }
  stdfs::path local_file() const { return project() / ".vintrel" / "local" / "memory.md"; }

  TempDir dir_;
  // Must stay below dir_: members are initialized in order of declaration, and this initializer
  // reads dir_.path().
  MemoryTool tool_{capabilities::ProductDirs(dir_.path() / "home", ".vintrel")};
};

TEST_F(MemoryToolTest, ApprovalFollowsTheSwitchAndNeverCoversList) {
  struct Case {
    std::optional<std::string> value;
    bool remember;
    bool forget;
    bool list;
    // Expected risk for arguments that cannot be parsed. With the switch on they ask for approval,
    // since it can't be told which action they hold.
    bool unreadable;
  };
  // The switch is trimmed and compared without regard to case, as "  TRUE " shows. A value that is
  // not a known yes, such as "maybe", counts as off, and so does an empty one.
  const Case cases[] = {
      {std::nullopt, false, false, false, false},
      {"0", false, false, false, false},
      {"", false, false, false, false},
      {"maybe", false, false, false, false},
      {"  TRUE ", true, true, false, true},
      {"Yes", true, true, false, true},
      {"on", true, true, false, true},
      {"1", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // tool_ exists before this variable is set, so the tool has to read the switch on each risk
    // call and not once in its constructor.
    ScopedEnv approval("VINTREL_MEMORY_APPROVAL", c.value);
    EXPECT_EQ(tool_.risk(R"({"action":"remember","content":"x"})"), c.remember);
    EXPECT_EQ(tool_.risk(R"({"action":"forget","keyword":"x"})"), c.forget);
    EXPECT_EQ(tool_.risk(R"({"action":"list"})"), c.list);
    EXPECT_EQ(tool_.risk("not json"), c.unreadable);
  }
}

TEST_F(MemoryToolTest, RemembersTrimmedEntriesOncePerScope) {
  struct Case {
    json::Json args;
    std::string expected;
    stdfs::path file;
  };
  // The rows build on each other: the second is a duplicate because the first has been stored.
  // Duplicates are found without regard to case, and the reply then quotes the new spelling while
  // the file keeps the old one. The team scope is named in the reply but shares the project's
  // file.
  const Case cases[] = {
      {{{"action", "remember"}, {"content", "  Use pnpm  "}},
       "📝 remembered (project): Use pnpm",
       project_file()},
      {{{"action", "remember"}, {"content", "use PNPM"}},
       "already remembered (project), skipped: use PNPM",
       project_file()},
      {{{"action", "remember"}, {"content", "Tabs"}, {"scope", "global"}},
       "📝 remembered (global): Tabs",
       global_file()},
      {{{"action", "remember"}, {"content", "Port 8080"}, {"scope", "local"}},
       "📝 remembered (local): Port 8080",
       local_file()},
      {{{"action", "remember"}, {"content", "Team rule"}, {"scope", "team"}},
       "📝 remembered (team): Team rule",
       project_file()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const ToolResult result = run(c.args);
    // Skipping a duplicate is a normal result, not an error, so the row for it passes here as
    // well.
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, c.expected);
  }
  EXPECT_EQ(read_file(project_file()), "- Use pnpm\n- Team rule\n");
  EXPECT_EQ(read_file(global_file()), "- Tabs\n");
  EXPECT_EQ(read_file(local_file()), "- Port 8080\n");
  // The local file stays out of git.
  EXPECT_NE(read_file(project() / ".vintrel" / "local" / ".gitignore"), "");
}

TEST_F(MemoryToolTest, ForgetRemovesOnlyFromTheNamedScope) {
  run({{"action", "remember"}, {"content", "deploy with make"}});
  run({{"action", "remember"}, {"content", "deploy on Fridays"}, {"scope", "global"}});
  run({{"action", "remember"}, {"content", "never deploy at night"}, {"scope", "global"}});
  run({{"action", "remember"}, {"content", "deploy key in vault"}, {"scope", "local"}});

  // The keyword is trimmed and matches any part of an entry, whatever the case. With no scope
  // given, forget works on the project alone, although the global and local files hold matching
  // entries too.
  EXPECT_EQ(run({{"action", "forget"}, {"keyword", " DEPLOY "}}).output, "forgot 1 entry.");
  EXPECT_EQ(read_file(project_file()), "");
  EXPECT_EQ(read_file(local_file()), "- deploy key in vault\n");
  EXPECT_EQ(read_file(global_file()), "- deploy on Fridays\n- never deploy at night\n");

  EXPECT_EQ(run({{"action", "forget"}, {"keyword", "deploy"}, {"scope", "global"}}).output,
            "forgot 2 entries.");
  EXPECT_EQ(read_file(local_file()), "- deploy key in vault\n");
  // The same call a second time finds nothing left to remove. The reply has its own wording for
  // that instead of "forgot 0 entries."
  EXPECT_EQ(run({{"action", "forget"}, {"keyword", "deploy"}, {"scope", "global"}}).output,
            "no memory entries matched 'deploy'.");
}

TEST_F(MemoryToolTest, ListsOneScopeOrAllWithoutCreatingFiles) {
  EXPECT_EQ(run({{"action", "list"}}).output, "(memory is empty)");
  EXPECT_EQ(run({{"action", "forget"}, {"keyword", "x"}}).output, "no memory entries matched 'x'.");
  // Neither a list nor a forget without a match may leave a trace on disk, so looking at memory in
  // a fresh project does not add a directory to it.
  EXPECT_FALSE(stdfs::exists(project() / ".vintrel"));
  EXPECT_FALSE(stdfs::exists(global_file()));

  run({{"action", "remember"}, {"content", "Tabs"}, {"scope", "global"}});
  run({{"action", "remember"}, {"content", "Use pnpm"}});
  const std::string all = run({{"action", "list"}}).output;
  const auto global_at = all.find("[Global]\n- Tabs");
  const auto project_at = all.find("[Project]\n- Use pnpm");
  ASSERT_NE(global_at, std::string::npos) << all;
  ASSERT_NE(project_at, std::string::npos) << all;
  // Scopes come out in a fixed order, global first, whatever the order of writing. A scope without
  // entries gets no heading, which the next check shows for local.
  EXPECT_LT(global_at, project_at);
  EXPECT_EQ(all.find("[Local]"), std::string::npos);

  const std::string project_only = run({{"action", "list"}, {"scope", "project"}}).output;
  EXPECT_NE(project_only.find("- Use pnpm"), std::string::npos);
  EXPECT_EQ(project_only.find("Tabs"), std::string::npos);
  EXPECT_EQ(run({{"action", "list"}, {"scope", "local"}}).output, "(memory is empty)");
}

TEST_F(MemoryToolTest, RefusesBadCalls) {
  struct Case {
    std::string_view args;
    std::string expected;
  };
  // Arguments that parse can still be refused by the tool: blank content counts as missing, and
  // action names are case-sensitive, unlike keywords. The scope "team", which remember accepts, is
  // unknown to list.
  const Case cases[] = {
      {R"({"content":"x"})", "memory: invalid arguments: missing field `action` at $"},
      {R"({"action":"remember","content":"   "})",
       "memory: action=remember requires a non-empty `content`."},
      {R"({"action":"forget"})", "memory: action=forget requires a non-empty `keyword`."},
      {R"({"action":"list","scope":"team"})", "memory: unknown scope 'team'"},
      {R"({"action":"Remember","content":"x"})",
       "memory: unknown action 'Remember'. Use remember | forget | list."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolResult result = run_raw(c.args);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, c.expected);
  }
  // A positional list gives the fields in order.
  EXPECT_EQ(run_raw(R"(["remember","Prefers tabs"])").output,
            "📝 remembered (project): Prefers tabs");
}

}  // namespace
}  // namespace vintrel::tools
