// The settings screen's MCP servers over a real `mcp.json` below a HOME of the test's own.
#include "app/mcp_config/mcp_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::mcp_config {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using vintrel::json::Json;

// Held as a std::string so that it can be joined to the raw JSON literals with `+` and stored in
// the header and environment maps.
const std::string kMask(kMaskedValue);

// GoogleTest builds a new fixture object for each test, so a test starts with its own temporary
// folder, a HOME that points there and no `mcp.json`. The functions under test take no path; they
// find the file through HOME.
class McpConfigTest : public ::testing::Test {
 protected:
  void write(std::string_view text) { (void)dir_.write(".config/kelvane/mcp.json", text); }
  // Gives the exact bytes, for tests that pin layout or prove that nothing was written. `stored`
  // parses the same bytes, for tests where only the content matters.
  std::string text() const { return kelvane::testing::read_file(file_); }
  Json stored() const { return Json::parse(text()); }
  // The view of `load`, which must succeed.
  Json view() const {
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // load the error is logged and a null Json comes back, so the caller's own comparisons still
    // run.
    auto loaded = load();
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? to_json(*loaded) : Json();
  }
  // Leaves the transport at its default, which the refusal messages below show to be stdio.
  // Callers start from this valid server and spoil or extend one part of it.
  static DesktopMcpServer stdio(std::string name, std::string command) {
    DesktopMcpServer server;
    server.name = std::move(name);
    server.command = std::move(command);
    return server;
  }
  static DesktopMcpServer sse(std::string name, std::string url) {
    DesktopMcpServer server;
    server.name = std::move(name);
    server.type = DesktopMcpTransport::Sse;
    server.url = std::move(url);
    return server;
  }

  // Must stay the first member: `home_` and `file_` are initialised from its path, and members are
  // initialised in the order of their declaration. Destruction runs the other way, so the folder
  // outlives the HOME setting.
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  const stdfs::path file_ = dir_.path() / ".config" / "kelvane" / "mcp.json";
};

// Byte order puts capitals before small letters, so `Alpha` (A is 0x41) precedes `beta` (b is
// 0x62), although the file lists `zeta` first.
TEST_F(McpConfigTest, LoadShowsTheServersOfTheFileInByteOrder) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> file;  // none: no file
    std::vector<std::string> names;        // of the servers shown, in order
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"only white space", " \n\t\n", {}},
      {"no servers object", R"({"other": 1})", {}},
      {"servers that are not an object", R"({"mcpServers": [1, 2]})", {}},
      {"members that are not objects are left out",
       R"({"mcpServers": {"a": "x", "b": {"command": "npx"}}})",
       {"b"}},
      {"upper-case names come first",
       R"({"mcpServers": {"zeta": {"command": "z"}, "Alpha": {"command": "a"},
                          "beta": {"url": "http://b"}}})",
       {"Alpha", "beta", "zeta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, which a case without a file would otherwise read.
    // Removing a file that does not exist is no error here, so the first case passes through as
    // well.
    stdfs::remove(file_);
    if (c.file) write(*c.file);
    const Json shown = view();
    // The path is reported even when there is no file, so the page can show where one would go.
    EXPECT_EQ(shown["config_path"], file_.string());
    std::vector<std::string> names;
    for (const Json& server : shown["servers"]) names.push_back(server["name"]);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(McpConfigTest, LoadReadsEachEntryAsTheEngineStoresIt) {
  // Elements of the wrong type are dropped one by one (7 from `args`, 1 from `auto_approve`, the
  // header `N`), while a wrong scalar falls back: `trust: "yes"` reads as false and a time-out of
  // -1 as null. `web` has a blank command, so its URL makes it an sse server. Where both spellings
  // of the approval list exist, `autoApprove` wins.
  write(R"({"mcpServers": {
    "fs": {"command": "npx", "args": ["-y", 7, "server"], "timeout_ms": 5000,
           "disabled": true, "trust": "yes", "auto_approve": ["read", 1]},
    "web": {"command": "  ", "url": "https://mcp.example/v1", "timeout_ms": -1,
            "headers": {"Authorization": "Bearer abc", "X-Ref": "${TOKEN}", "N": 3},
            "autoApprove": ["search"], "auto_approve": ["ignored"], "trust": true}
  }})");
  // The literal is split to insert the mask. The literal token is hidden, whereas `${TOKEN}` is
  // shown because it only refers to a variable. `enabled` is the reverse of the stored `disabled`,
  // and the blank command is passed on untrimmed.
  EXPECT_EQ(view()["servers"], Json::parse(R"([
    {"name": "fs", "type": "stdio", "enabled": false, "command": "npx", "args": ["-y", "server"],
     "url": null, "env": {}, "headers": {}, "timeoutMs": 5000, "trust": false,
     "autoApprove": ["read"]},
    {"name": "web", "type": "sse", "enabled": true, "command": "  ", "args": [],
     "url": "https://mcp.example/v1", "env": {},
     "headers": {"Authorization": ")" + kMask +
                                           R"(", "X-Ref": "${TOKEN}"},
     "timeoutMs": null, "trust": true, "autoApprove": ["search"]}
  ])"));
}

TEST_F(McpConfigTest, AnUnreadableFileFailsEveryOperationAndStaysAsItWas) {
  struct Case {
    std::string_view name;
    std::string_view file;
    // Only the start is compared, because after a syntax error the parser's own wording follows
    // the path.
    std::string expected_start;
    bool changes_refused;  // the file itself cannot be read, so no change is written
  };
  const Case cases[] = {
      {"a line comment", "// mine\n{\"mcpServers\": {}}\n",
       "mcp.json 解析失败 " + file_.string() + ": ", true},
      {"a top level that is no object", "[]", "mcp.json 顶层必须是 JSON 对象：" + file_.string(),
       true},
      {"an entry without command or url", R"({"mcpServers": {"x": {"command": " "}}})",
       "MCP server 'x' 缺少 command 或 url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    auto loaded = load();
    // Stops the test here if the load succeeded, since the next lines read the error.
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(c.expected_start)) << loaded.error();
    if (c.changes_refused) {
      // Changes read the file before they write it, so they must fail with the same message as
      // `load`. The server given to `upsert` is valid in itself, which leaves the file as the only
      // reason for refusal.
      EXPECT_EQ(delete_server("x").error(), loaded.error());
      EXPECT_EQ(set_enabled("x", true).error(), loaded.error());
      EXPECT_EQ(upsert(stdio("y", "npx")).error(), loaded.error());
      // Compares bytes, so the hand-written line comment must survive. Replacing an unparsable
      // file with a fresh one would lose the user's text.
      EXPECT_EQ(text(), c.file);
    }
  }
}

TEST_F(McpConfigTest, UpsertRefusesWhatCannotBeStartedWithoutTouchingTheFile) {
  // Written on one line on purpose: a save lays the file out anew with two-space indents, so even
  // a rewrite with equal content would show up in the byte comparison below.
  const std::string original = R"({"mcpServers": {"kept": {"command": "npx"}}})";
  write(original);
  // The server is valid apart from the header passed in, so a refusal can come only from that
  // header. `with_env_key` does the same for environment keys.
  auto with_header = [](std::string name, std::string value) {
    DesktopMcpServer server = sse("web", "https://mcp.example");
    server.headers[std::move(name)] = std::move(value);
    return server;
  };
  auto with_env_key = [](std::string key) {
    DesktopMcpServer server = stdio("fs", "npx");
    server.env[std::move(key)] = "1";
    return server;
  };
  // Zero is the boundary: the time-out has to be greater than 0. A server that sets none is
  // accepted, as the last loop of this test shows.
  DesktopMcpServer no_timeout = stdio("fs", "npx");
  no_timeout.timeout_ms = 0;
  DesktopMcpServer stdio_without_command = stdio("fs", "");
  // Covers a command that is absent, as opposed to the blank `" "` in the table. Both have to give
  // the same message.
  stdio_without_command.command.reset();
  const std::string shell =
      "MCP server 启动命令不能是 shell 解释器（如 sh/bash）;请直接填写 MCP server 可执行文件"
      "（npx、node、python 等）";
  struct Case {
    std::string_view name;
    DesktopMcpServer server;
    std::string expected;
  };
  // The shell cases fix what counts as the program name: surrounding spaces, the folders before
  // either kind of slash, letter case and repeated `.exe` endings do not matter. So `
  // /usr/bin/bash ` counts as bash, `C:\Program Files\pwsh.exe` as pwsh and `cmd.exe.exe` as cmd.
  // The header cases keep out tabs and line breaks, because a CR LF inside a value would begin a
  // new header line in an HTTP request.
  const Case cases[] = {
      {"blank name", stdio(" \t", "npx"), "MCP server 名称不能为空"},
      {"a dot in the name", stdio("a.b", "npx"), "MCP server 名称不能包含点号"},
      {"a streamable server without a URL", sse("web", "  "), "流式 HTTP MCP server 需要 URL"},
      {"a stdio server without a command", stdio_without_command, "STDIO MCP server 需要启动命令"},
      {"a blank command", stdio("fs", " "), "STDIO MCP server 需要启动命令"},
      {"an absolute path to bash", stdio("fs", " /usr/bin/bash "), shell},
      {"upper-case BASH.EXE", stdio("fs", "BASH.EXE"), shell},
      {"a Windows path to pwsh", stdio("fs", R"(C:\Program Files\pwsh.exe)"), shell},
      {"powershell", stdio("fs", "powershell"), shell},
      {"a doubled .exe", stdio("fs", "cmd.exe.exe"), shell},
      {"a blank environment key", with_env_key(" "), "环境变量 KEY 不能为空"},
      {"a blank header name", with_header("", "v"), "请求头名称不能为空"},
      {"a space in a header name", with_header("X Token", "v"),
       "请求头名称 \"X Token\" 含有不支持的字符（仅限字母、数字与 - . _ 等）"},
      {"a bar in a header name", with_header("X|Y", "v"),
       "请求头名称 \"X|Y\" 含有不支持的字符（仅限字母、数字与 - . _ 等）"},
      {"a tab in a header value", with_header("X-Token", "a\tb"),
       "请求头 \"X-Token\" 的值不能包含换行或控制字符"},
      {"a line break in a header value", with_header("X-Token", "a\r\nInjected: 1"),
       "请求头 \"X-Token\" 的值不能包含换行或控制字符"},
      {"a zero time-out", no_timeout, "超时必须大于 0 秒"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = upsert(c.server);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.expected);
    // Checked after each case, so a refusal that had already written something is caught at the
    // case that caused it.
    EXPECT_EQ(text(), original);
  }

  // Programs named like shells are not shells, and header names may use the token marks.
  for (const DesktopMcpServer& accepted :
       {stdio("lsp", "bash-language-server"), stdio("npx", "npx"), with_header("X-Api-Key-2", "v"),
        with_header("a!#$%&'*+-.^_`~z", "v")}) {
    // Runs after the table because these calls do change the file, and the table compares against
    // the original text. The long header name leaves out the bar, which the table expects to be
    // refused.
    EXPECT_TRUE(upsert(accepted)) << accepted.name;
  }
}

TEST_F(McpConfigTest, UpsertWritesTheManagedKeysAndKeepsTheRest) {
  // `remote` mixes keys that a save manages (`command`, `args` and both spellings of the approval
  // list) with keys it must leave alone (`type`, `auth`, `extra`). `other` is not an object and
  // `z` lies outside the servers; both have to survive as well.
  write(R"({"z": {"keep": true}, "mcpServers": {
    "remote": {"type": "http", "auth": {"provider": "gh"}, "command": "old", "args": ["x"],
               "auto_approve": ["a"], "autoApprove": ["b"], "extra": 1},
    "other": 5}})");
  // The name is trimmed before the lookup, so this updates `remote` instead of adding a second
  // entry. The URL keeps its trailing space in the file. Changing to sse removes the old `command`
  // and `args`, and the empty approval list removes both spellings.
  DesktopMcpServer remote = sse(" remote ", "https://mcp.example/v1 ");
  remote.timeout_ms = 9000;
  remote.trust = true;
  ASSERT_TRUE(upsert(remote));
  DesktopMcpServer added = stdio("fs", " npx ");
  added.args = {"-y", "@modelcontextprotocol/server-filesystem"};
  added.env = {{"ROOT", "/tmp"}};
  added.disabled = true;
  added.auto_approve = {"read_file"};
  ASSERT_TRUE(upsert(added));

  // Sorted keys, two spaces, one closing line break; untrimmed values; the unmanaged keys stay.
  EXPECT_EQ(text(), R"({
  "mcpServers": {
    "fs": {
      "args": [
        "-y",
        "@modelcontextprotocol/server-filesystem"
      ],
      "autoApprove": [
        "read_file"
      ],
      "command": " npx ",
      "disabled": true,
      "env": {
        "ROOT": "/tmp"
      }
    },
    "other": 5,
    "remote": {
      "auth": {
        "provider": "gh"
      },
      "extra": 1,
      "timeout_ms": 9000,
      "trust": true,
      "type": "http",
      "url": "https://mcp.example/v1 "
    }
  },
  "z": {
    "keep": true
  }
}
)");

  // Back to stdio with nothing optional: every optional key goes.
  ASSERT_TRUE(upsert(stdio("remote", "uvx")));
  // `url`, `timeout_ms` and `trust` from the first save are gone, so an optional key at its
  // default is removed, not written as null or false. `type` still says `http`: the transport
  // follows from `command` or `url`, and this key is carried along untouched.
  EXPECT_EQ(stored()["mcpServers"]["remote"],
            Json::parse(R"({"auth": {"provider": "gh"}, "command": "uvx", "extra": 1,
                            "type": "http"})"));
}

TEST_F(McpConfigTest, SetEnabledAndDeleteRewriteTheWholeFile) {
  // Switching an unknown server fails and creates no file, whereas deleting one succeeds and
  // writes. The message quotes the trimmed name.
  auto missing = set_enabled(" ghost ", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "MCP server 'ghost' 不存在");
  EXPECT_FALSE(stdfs::exists(file_));

  // Deleting from no file creates one with an empty servers object.
  ASSERT_TRUE(delete_server("ghost"));
  EXPECT_EQ(text(), "{\n  \"mcpServers\": {}\n}\n");

  write(R"({"mcpServers":{"fs":{"command":"npx","type":"stdio"},"x":1}})");
  ASSERT_FALSE(set_enabled("x", false));  // not an object: not a server
  ASSERT_TRUE(set_enabled(" fs", true));  // already on: only the layout changes
  EXPECT_EQ(text(), R"({
  "mcpServers": {
    "fs": {
      "command": "npx",
      "type": "stdio"
    },
    "x": 1
  }
}
)");
  ASSERT_TRUE(set_enabled("fs", false));
  // The off state is stored as `disabled: true`, and switching on removes the key instead of
  // writing false. An entry without the key therefore counts as enabled.
  EXPECT_EQ(stored()["mcpServers"]["fs"]["disabled"], true);
  EXPECT_EQ(view()["servers"][0]["enabled"], false);
  ASSERT_TRUE(set_enabled("fs", true));
  EXPECT_FALSE(stored()["mcpServers"]["fs"].contains("disabled"));

  ASSERT_TRUE(delete_server(" fs "));
  // The sibling `x` is not a server, yet it stays in the file: a delete takes out only the named
  // member.
  EXPECT_EQ(stored(), Json::parse(R"({"mcpServers": {"x": 1}})"));
}

TEST_F(McpConfigTest, SecretsReachThePageMaskedAndComeBackAsStored) {
  DesktopMcpServer web = sse("web", "https://mcp.example");
  // One value of each kind: a literal secret, a plain reference and an empty string. Only the
  // first needs hiding.
  web.headers = {{"Authorization", "Bearer s3cret"}, {"X-Ref", "${REF}"}, {"X-Empty", ""}};
  // `${KEY:-fallback-secret}` looks like a reference but carries a literal default, so it has to
  // be masked like a plain secret.
  web.env = {{"API_KEY", "k-123"}, {"WITH_DEFAULT", "${KEY:-fallback-secret}"}};
  auto saved = upsert(web);
  ASSERT_TRUE(saved) << saved.error();
  const Json row = to_json(*saved)["servers"][0];
  EXPECT_EQ(row["headers"], (Json{{"Authorization", kMask}, {"X-Empty", ""}, {"X-Ref", "${REF}"}}));
  EXPECT_EQ(row["env"], (Json{{"API_KEY", kMask}, {"WITH_DEFAULT", kMask}}));
  // The mask belongs to the page's view. Had it reached the file, the real value would be lost.
  EXPECT_EQ(text().find(kMask), std::string::npos);

  // The page sends back what it was shown, with one value changed and one variable added.
  DesktopMcpServer edited = sse("web", "https://mcp.example/v2");
  // `X-Empty` is left out here and is missing from the stored headers afterwards: the maps sent by
  // the page replace the stored ones as a whole, and only masked values are filled in from the old
  // entry.
  edited.headers = {{"Authorization", kMask}, {"X-Ref", "${REF}"}};
  edited.env = {{"API_KEY", kMask}, {"WITH_DEFAULT", "plain"}, {"NEW", "n"}};
  ASSERT_TRUE(upsert(edited));
  const Json entry = stored()["mcpServers"]["web"];
  // The mask is turned back into the stored secret key by key, while `${REF}`, which was never
  // masked, is saved as sent.
  EXPECT_EQ(entry["headers"], (Json{{"Authorization", "Bearer s3cret"}, {"X-Ref", "${REF}"}}));
  EXPECT_EQ(entry["env"], (Json{{"API_KEY", "k-123"}, {"NEW", "n"}, {"WITH_DEFAULT", "plain"}}));

  // A mask with nothing stored behind it would save the mask as the secret.
  const std::string before = text();
  struct Case {
    std::string_view name;
    DesktopMcpServer server;
    std::string expected;
  };
  // Copies the masks under a name that has no stored entry, so there is nothing to restore them
  // from. `API_KEY` and `Authorization` are both masked, and the expected message names the
  // variable, so the environment is checked before the headers.
  DesktopMcpServer renamed = edited;
  renamed.name = "web2";
  DesktopMcpServer new_header = edited;
  // `Authorization` and `API_KEY` can still be restored from `web`, which leaves the new header as
  // the only reason for refusal.
  new_header.headers["X-New"] = kMask;
  const Case cases[] = {
      {"a server under a new name", renamed,
       "环境变量 API_KEY 的值已隐藏且没有保存的值，请重新填写"},
      {"a header the entry does not have", new_header,
       "请求头 \"X-New\" 的值已隐藏且没有保存的值，请重新填写"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = upsert(c.server);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.expected);
    EXPECT_EQ(text(), before);
  }
}

TEST_F(McpConfigTest, ANewFileIsTheOwnersAloneAndAnExistingOneKeepsItsMode) {
  ASSERT_TRUE(upsert(stdio("fs", "npx")));
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // The mask 0777 cuts off the file type bits that `st_mode` also holds. Mode 0600 matters because
  // the file can contain literal tokens.
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  // 0640 differs from the 0600 of a new file, so the check after the delete can tell a kept mode
  // from a reset one.
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  ASSERT_TRUE(delete_server("fs"));
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640U);
  // Nothing of the replacement is left beside the file.
  std::vector<std::string> names;
  // Lists the whole folder, so a temporary or lock file left next to `mcp.json` would fail the
  // comparison.
  for (const auto& item : stdfs::directory_iterator(file_.parent_path())) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"mcp.json"});
}

// Each `upsert` reads the file, changes it and writes all of it back. Without mutual exclusion,
// two threads could start from the same content and the later write would drop the other's server.
TEST_F(McpConfigTest, ChangesSavedAtTheSameTimeAreAllKept) {
  constexpr int kWriters = 4;
  constexpr int kServersEach = 10;
  {
    // The destructor of a jthread joins it, so the end of this block waits for all writers.
    // Without the block, the final count could be taken while some were still saving.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // `w` is captured by value, as the loop changes it while the threads run. Together with `i`
      // it gives names such as `s2-7`, which never repeat, so a missing entry can only be a lost
      // write.
      writers.emplace_back([w] {
        for (int i = 0; i < kServersEach; ++i) {
          const std::string name = "s" + std::to_string(w) + "-" + std::to_string(i);
          EXPECT_TRUE(upsert(stdio(name, "npx")));
        }
      });
    }
  }
  // 4 writers with 10 servers each must leave 40 entries.
  EXPECT_EQ(stored()["mcpServers"].size(), static_cast<std::size_t>(kWriters * kServersEach));
}

}  // namespace
}  // namespace kelvane::mcp_config
