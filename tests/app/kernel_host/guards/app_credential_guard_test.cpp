/*
 * Checks that tool calls which would read the app's stored credentials are refused, and that
 * ordinary calls are not. The guard judges a tool name and its arguments as text and takes its
 * protected folder from HOME, so the tests that build a guard point HOME at a temporary folder
 * first. One test runs real tools behind the guard; others ask allows() alone, which needs no
 * credential file to exist. The closing tests compare the guard with the engine's own
 * sensitive-path set and pin down the path and token forms on which matching rests.
 */
#include "app/kernel_host/guards/app_credential_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_display/guard_notice.h"
#include "engine/capabilities/product_dirs.h"
#include "engine/capabilities/tools/bash/bash_tool.h"
#include "engine/capabilities/tools/grep_tool.h"
#include "engine/capabilities/tools/read_file.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/tool_context.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_requester.h"
#include "tests/support/temp_dir.h"

namespace kelvane::app_credential_guard {
namespace {

namespace stdfs = std::filesystem;
using vintrel::json::Json;
using vintrel::kernel::Tool;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolResult;

// Planted in the files, so that finding it in a tool's output proves the file was read.
constexpr std::string_view kSecret = "sk-live-0123456789";

// Each case in its own HOME, with a project folder as the session's working directory.
class AppCredentialGuardTest : public ::testing::Test {
 protected:
  AppCredentialGuardTest() {
    stdfs::create_directories(data_dir());
    stdfs::create_directories(project());
  }

  stdfs::path home() const { return home_.path(); }
  stdfs::path data_dir() const { return home() / ".config" / "kelvane"; }
  stdfs::path project() const { return home() / "work" / "app"; }

  AppCredentialGuard guard() const {
    return AppCredentialGuard(AppCredentialGuard::Paths::for_session(project()));
  }

  static void write(const stdfs::path& file, std::string_view text) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // The call as the engine runs it: the guard first; a refused call does not run and answers
  // "blocked: " with the refusal.
  ToolResult run(const AppCredentialGuard& guard, Tool& tool, std::string_view arguments) {
    ToolCall call{"c1", tool.name(), std::string(arguments)};
    auto checked = const_cast<AppCredentialGuard&>(guard).before(call, tool, host_.requests());
    // A refusal returns before execute, so the file is not opened. The prefix matters: the same
    // text is given to guard_user_notice, which must recognise it as a guard refusal.
    if (auto reason = checked.denial_reason()) {
      return ToolResult{.output = "blocked: " + std::string(*reason), .is_error = true};
    }
    vintrel::kernel::ToolContext context;
    context.working_dir = project();
    return tool.execute(call.arguments, context);
  }

  // The order of these members counts. home_ comes first because home_env_ reads its path, and
  // they are destroyed in reverse, so HOME is put back before the folder goes.
  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  kelvane::testing::ScopedEnv engine_home_env_{"VINTREL_HOME", std::nullopt};
  kelvane::testing::ScriptedRequester host_;
};

// Every protected file, read through the real shell, read_file and grep, is refused with the
// guard's text, and the user is shown the notice; the same tools read a file of the same name in
// the project, so the refusal is the guard's doing.
TEST_F(AppCredentialGuardTest, CredentialReadsThroughRealToolsAreRefused) {
  // Rooted in another folder, so the engine's own protection is not set up for the data folder and
  // does not stand in for the guard.
  const vintrel::tools::SensitivePaths sensitive(home() / "elsewhere", ".vintrel");
  vintrel::tools::bash::BashTool bash(sensitive);
  vintrel::tools::ReadFileTool read_file(false);
  vintrel::tools::GrepTool grep(
      vintrel::capabilities::ProductDirs(home() / "elsewhere", ".vintrel"));
  const AppCredentialGuard checker = guard();

  const std::vector<std::string> files = {
      "auth.json",       "sorbel.json",        "providers.json",
      "wechat_bot.json", "wechat_config.json", "discord_bots.json",
      "mcp_auth.toml",   "config.toml",        "auth.toml"};
  for (const std::string& name : files) {
    write(data_dir() / name, "token = \"" + std::string(kSecret) + "\"\n");
    const std::string tilde = "~/.config/kelvane/" + name;
    const std::string absolute = (data_dir() / name).string();
    struct Call {
      Tool* tool;
      std::string arguments;
    };
    // The forms differ in what the guard must see through: ~, an absolute path, a cd followed by a
    // bare name, and a grep on the folder that names no file. Nine files by six calls make 54
    // refusals.
    const Call calls[] = {
        {&bash, Json{{"command", "cat " + tilde}}.dump()},
        {&bash, Json{{"command", "cd ~/.config/kelvane && cat " + name}}.dump()},
        {&read_file, Json{{"file_path", absolute}}.dump()},
        {&read_file, Json{{"file_path", tilde}}.dump()},
        {&grep, Json{{"pattern", "token"}, {"path", absolute}}.dump()},
        {&grep, Json{{"pattern", "token"}, {"path", data_dir().string()}}.dump()},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(name + " " + call.tool->name() + " " + call.arguments);
      const ToolResult result = run(checker, *call.tool, call.arguments);
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(result.output, "blocked: " + std::string(guard_notice::kCredentialGuardRefusal));
      EXPECT_EQ(result.output.find(kSecret), std::string::npos);
      EXPECT_EQ(guard_notice::guard_user_notice(result.output, true).text,
                guard_notice::kCredentialNotice);
    }

    write(project() / name, "token = \"" + std::string(kSecret) + "\"\n");
    const Call harmless[] = {
        {&bash, Json{{"command", "cat " + name}}.dump()},
        {&read_file, Json{{"file_path", (project() / name).string()}}.dump()},
        {&grep, Json{{"pattern", "token"}, {"path", (project() / name).string()}}.dump()},
    };
    for (const Call& call : harmless) {
      SCOPED_TRACE("project copy " + name + " " + call.tool->name());
      const ToolResult result = run(checker, *call.tool, call.arguments);
      // The marker must show up, which proves that the tools work here and can print the secret
      // when the guard lets them.
      EXPECT_NE(result.output.find(kSecret), std::string::npos) << result.output;
    }
  }
}

TEST_F(AppCredentialGuardTest, SpellingsReachesAndPlainCalls) {
  const AppCredentialGuard checker = guard();
  const std::string data = data_dir().string();
  const std::string home_text = home().string();
  std::string backslashed = data + "/auth.json";
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  std::string upper = data + "/AUTH.JSON";
  struct Case {
    std::string_view name;
    std::string tool;
    std::string arguments;
    bool allowed;
  };
  // Listing names is allowed but reading contents is not: list_directory and glob may touch the
  // folder, grep may not. Of the folders above it, ~/.config is refused while the home folder and
  // / pass. "logs/../auth.json" folds to auth.json and is refused, while logs/auth.json lies in a
  // sub-folder and passes. A repeated key is refused for its first value although the second is
  // harmless, and arguments that are not JSON are still searched as text.
  const Case cases[] = {
      {"~/ form", "read_file", Json{{"file_path", "~/.config/kelvane/auth.json"}}.dump(), false},
      {"$HOME form", "read_file", Json{{"file_path", "$HOME/.config/kelvane/auth.json"}}.dump(),
       false},
      {"${home} form", "read_file", Json{{"file_path", "${home}/.config/kelvane/auth.json"}}.dump(),
       false},
      {"backslashes", "read_file", Json{{"file_path", backslashed}}.dump(), false},
      {"dot detours", "read_file", Json{{"file_path", data + "/./logs/../auth.json"}}.dump(),
       false},
      {"capitals", "read_file", Json{{"file_path", upper}}.dump(), false},
      {"a backup copy", "read_file", Json{{"file_path", data + "/config.toml.bak"}}.dump(), false},
      {"the token folder", "read_file", Json{{"file_path", data + "/auth/token"}}.dump(), false},
      {"an assignment", "bash", Json{{"command", "F=" + data + "/providers.json; cat $F"}}.dump(),
       false},
      {"grep on the folder", "grep", Json{{"pattern", "x"}, {"path", data}}.dump(), false},
      {"list_directory on the folder", "list_directory", Json{{"path", data}}.dump(), true},
      {"glob with a pattern inside", "glob", Json{{"pattern", data + "/*.json"}}.dump(), true},
      {"grep with a pattern inside", "grep",
       Json{{"pattern", "x"}, {"glob", data + "/*.json"}}.dump(), false},
      {".config reaches it", "bash", Json{{"command", "ls ~/.config"}}.dump(), false},
      {"the home folder does not", "bash", Json{{"command", "ls " + home_text}}.dump(), true},
      {"the root does not", "grep", Json{{"pattern", "x"}, {"path", "/"}}.dump(), true},
      {"a bots file", "read_file", Json{{"file_path", data + "/telegram_bots.json"}}.dump(), false},
      {"a bare _bots.json", "read_file", Json{{"file_path", data + "/_bots.json"}}.dump(), true},
      {"files in sub-folders", "read_file", Json{{"file_path", data + "/logs/auth.json"}}.dump(),
       true},
      {"an auth.json elsewhere", "read_file", Json{{"file_path", "/tmp/auth.json"}}.dump(), true},
      {"not JSON", "bash", "cat " + data + "/auth.json", false},
      {"a repeated key hides nothing", "read_file",
       R"({"file_path":")" + data + R"(/auth.json","file_path":"a.txt"})", false},
      {"nested values", "parallel_edit_files",
       Json{
           {"edits", Json::array({Json{{"path", "a.txt"}}, Json{{"path", data + "/sorbel.json"}}})}}
           .dump(),
       false},
      {"no strings at all", "todowrite", R"({"n":1})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checker.allows(c.tool, c.arguments), c.allowed);
  }
}

TEST_F(AppCredentialGuardTest, WithoutAHomeTheTildeFormIsRelative) {
  AppCredentialGuard::Paths paths = AppCredentialGuard::Paths::for_session(project());
  // With no home the guard cannot turn ~ into the data folder, so that form counts as a path under
  // the session's folder and passes. The absolute form still meets the stored roots and is
  // refused.
  paths.home.reset();
  const AppCredentialGuard checker(paths);
  EXPECT_TRUE(checker.allows("read_file", R"({"file_path":"~/.config/kelvane/auth.json"})"));
  EXPECT_FALSE(
      checker.allows("read_file", Json{{"file_path", (data_dir() / "auth.json").string()}}.dump()));
}

TEST(AppCredentialGuardRootsTest, TheResolvedDataFolderIsASecondRoot) {
  kelvane::testing::TempDir home;
  kelvane::testing::ScopedEnv home_env{"HOME", home.path().string()};
  stdfs::create_directories(home.path() / "dotfiles" / "config" / "kelvane");
  // The link sits on the parent, .config, so the data folder has two spellings: the one through
  // HOME and the resolved one. path_key tidies the text of a path, so the two give different keys
  // and both must be kept as roots.
  stdfs::create_directory_symlink(home.path() / "dotfiles" / "config", home.path() / ".config");
  const auto paths = AppCredentialGuard::Paths::for_session(home.path());
  ASSERT_EQ(paths.roots.size(), 2U);
  EXPECT_EQ(paths.roots[0], path_key(home.path() / ".config" / "kelvane"));
  EXPECT_EQ(paths.roots[1], path_key(stdfs::canonical(home.path() / "dotfiles/config/kelvane")));
  const AppCredentialGuard checker(paths);
  const std::string real =
      (stdfs::canonical(home.path() / "dotfiles/config/kelvane") / "auth.json").string();
  // The resolved path does not begin with the first root, so without the second one the file could
  // be read by its real name.
  EXPECT_FALSE(checker.allows("read_file", Json{{"file_path", real}}.dump()));

  kelvane::testing::TempDir plain;
  kelvane::testing::ScopedEnv plain_env{"HOME", plain.path().string()};
  stdfs::create_directories(plain.path() / ".config" / "kelvane");
  // The temporary folder may itself lie behind a link; only a difference adds a root.
  const auto single = AppCredentialGuard::Paths::for_session(plain.path());
  // Where the temporary folder is a plain one, as /tmp usually is on Linux, one root is expected;
  // on macOS it lies behind /var, a link to /private/var, so two are.
  EXPECT_EQ(single.roots.size(),
            path_key(stdfs::canonical(plain.path())) == path_key(plain.path()) ? 1U : 2U);
}

// The engine's sensitive-path set, given the guard's protected files, calls the same names
// credential files that the guard refuses by name.
TEST_F(AppCredentialGuardTest, TheEngineProtectsTheFilesTheGuardRefuses) {
  const vintrel::capabilities::ProtectedFiles files = protected_files();
  EXPECT_EQ(files.dir, data_dir());
  const vintrel::tools::SensitivePaths sensitive(home() / "engine", ".vintrel", {files});
  const AppCredentialGuard checker = guard();
  // The list mixes both answers: auth.json and auth.toml are refused, while _bots.json, with
  // nothing before the underscore, is not. The two checks are compared with each other rather than
  // with fixed results, so a rule changed on one side alone shows up for the names listed here.
  for (std::string_view name :
       {"auth.json", "AUTH.JSON.bak", "sorbel.json", "providers.json", "wechat_bot.json",
        "wechat_config.json", "discord_bots.json", "mcp_auth.toml", "config.toml", "auth.toml",
        "auth", "_bots.json", "notes.md", "sessions", "providers.jsonl"}) {
    SCOPED_TRACE(name);
    const stdfs::path file = data_dir() / name;
    const bool refused = !checker.allows("read_file", Json{{"path", file.string()}}.dump());
    EXPECT_EQ(sensitive.is_credential_file(file), refused);
  }
}

TEST(AppCredentialGuardKeysTest, KeysAndTokens) {
  // The letters become small, "." goes, "b" and ".." cancel out and the last slash is dropped,
  // which leaves /a/c. A ".." above the root stays at the root, and the root keeps its slash.
  EXPECT_EQ(path_key("/A/./b/../C/"), "/a/c");
  EXPECT_EQ(path_key("/"), "/");
  EXPECT_EQ(path_key("/../x"), "/x");
  // Besides spaces, the text is split at quotes, =, ;, round brackets, | and the wide space
  // U+3000, so in `F=/x/providers.json; cat $F` the path stands alone as a token. A quoted name
  // with a space becomes two tokens.
  EXPECT_EQ(argument_tokens("cat \"a b\";x=(y)|z\u3000w"),
            (std::vector<std::string>{"cat", "a", "b", "x", "y", "z", "w"}));
}

}  // namespace
}  // namespace kelvane::app_credential_guard
