// The MCP configuration files in real folders with a HOME of their own: expansion, transport
// choice, merging of the user and project files, and what a project file is not allowed to do.
#include "engine/capabilities/mcp/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::mcp {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

class McpConfig : public ::testing::Test {
 protected:
  McpConfig()
      : home_env_("HOME", home_.path().string()), set_("MCP_TEST_SET", "value"),
        empty_("MCP_TEST_EMPTY", ""), unset_("MCP_TEST_UNSET", std::nullopt) {}

  std::filesystem::path global() const { return home_.path() / "engine"; }
  std::filesystem::path project() const { return home_.path() / "project"; }
  void write_global(std::string_view text) const { home_.write("engine/mcp.json", text); }
  void write_project(std::string_view text) const { home_.write("project/.mcp.json", text); }
  McpStorage storage() const { return McpStorage(project(), global()); }

  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv set_;
  ScopedEnv empty_;
  ScopedEnv unset_;
};

const StdioTransport& stdio_of(const McpServerConfig& server) {
  return std::get<StdioTransport>(server.transport);
}
const HttpTransport& http_of(const McpServerConfig& server) {
  return std::get<HttpTransport>(server.transport);
}

TEST_F(McpConfig, ExpandsReferencesAndTheHomeFolder) {
  const std::string home = home_.path().string();
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string expanded_env;
    std::string expanded_both;
  };
  const Case cases[] = {
      {"home variable", "${HOME}/x", home + "/x", home + "/x"},
      {"default of an unset variable", "${MCP_TEST_UNSET:-fallback}", "fallback", "fallback"},
      {"unset variable", "a${MCP_TEST_UNSET}b", "ab", "ab"},
      {"set but empty beats the default", "${MCP_TEST_EMPTY:-fallback}", "", ""},
      {"dollar without brace", "a$b $HOME", "a$b $HOME", "a$b $HOME"},
      {"references do not nest, set", "${MCP_TEST_SET:-${B}}", "value}", "value}"},
      {"references do not nest, unset", "${MCP_TEST_UNSET:-${B}}", "${B}", "${B}"},
      {"later colon belongs to the default", "${MCP_TEST_UNSET:-a:-b:c}", "a:-b:c", "a:-b:c"},
      {"colon without dash belongs to the name", "${MCP_TEST_SET:x}", "", ""},
      {"unclosed reference runs to the end", "x${MCP_TEST_SET", "xvalue", "xvalue"},
      {"non-ASCII kept", "目录/${MCP_TEST_SET}/é", "目录/value/é", "目录/value/é"},
      {"tilde alone", "~", "~", home},
      {"tilde slash", "~/bin/tool", "~/bin/tool", home + "/bin/tool"},
      {"tilde slash and nothing", "~/", "~/", home + "/"},
      {"absolute rest replaces the home", "~//x", "~//x", "/x"},
      {"user name after tilde", "~root/x", "~root/x", "~root/x"},
      {"tilde not first", "x~", "x~", "x~"},
      {"home through a reference", "${MCP_TEST_UNSET:-~/x}", "~/x", home + "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_env_vars(c.text), c.expanded_env);
    EXPECT_EQ(expand_home(expand_env_vars(c.text)), c.expanded_both);
  }
}

TEST_F(McpConfig, ResolvesEachKindOfEntry) {
  write_global(R"({
    // a line comment
    "mcpServers": {
      "fs": {"command": "~/bin/${MCP_TEST_SET}", "args": ["~/data", "--x=${MCP_TEST_SET}", "目录"],
             "env": {"HOME_COPY": "~/${MCP_TEST_SET}", "K": "${MCP_TEST_UNSET:-d}"},
             "timeout_ms": 5000, "trust": true, "autoApprove": ["read"]},
      "both": {"command": "srv", "url": "https://x", "auth": {"type": "basic"}},
      /* a block
         comment */
      "web": {"url": "https://example.test/${MCP_TEST_SET}", "headers": {"X-Key": "${MCP_TEST_SET}",
              "Authorization": "explicit"},
              "auth": {"type": "oauth", "client_id": "${MCP_TEST_SET}", "client_secret_env": "${SECRET}",
                       "scopes": ["s-${MCP_TEST_SET}"], "header": "Authorization", "bearer": "ignored"}},
      "fixed": {"url": "http://h//path", "auth": {"header": "X-Token", "bearer": "t-${MCP_TEST_SET}"}},
      "lonely-bearer": {"url": "http://h", "auth": {"bearer": "b"}},
      "blank": {"command": "  ", "url": "https://blank.test"}
    }
  })");
  auto loaded = storage().load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->servers.size(), 6u);
  const std::string home = home_.path().string();
  const auto& servers = loaded->servers;
  // Byte-wise name order.
  EXPECT_EQ(servers[0].name, "blank");
  EXPECT_EQ(servers[1].name, "both");
  EXPECT_EQ(servers[2].name, "fixed");
  EXPECT_EQ(servers[3].name, "fs");
  EXPECT_EQ(servers[4].name, "lonely-bearer");
  EXPECT_EQ(servers[5].name, "web");

  EXPECT_EQ(http_of(servers[0]).url, "https://blank.test");

  EXPECT_EQ(stdio_of(servers[1]).command, "srv");

  EXPECT_EQ(http_of(servers[2]).headers,
            (std::map<std::string, std::string>{{"X-Token", "t-value"}}));
  EXPECT_EQ(http_of(servers[2]).url, "http://h//path");

  const StdioTransport& fs = stdio_of(servers[3]);
  EXPECT_EQ(fs.command, home + "/bin/value");
  EXPECT_EQ(fs.args, (std::vector<std::string>{home + "/data", "--x=value", "目录"}));
  EXPECT_EQ(fs.env, (std::map<std::string, std::string>{{"HOME_COPY", "~/value"}, {"K", "d"}}));
  EXPECT_EQ(fs.timeout_ms, 5000u);
  EXPECT_TRUE(servers[3].trust);
  EXPECT_TRUE(servers[3].user_level);
  EXPECT_EQ(servers[3].auto_approve, std::vector<std::string>{"read"});

  EXPECT_TRUE(http_of(servers[4]).headers.empty());

  const HttpTransport& web = http_of(servers[5]);
  EXPECT_EQ(web.url, "https://example.test/value");
  EXPECT_EQ(web.headers, (std::map<std::string, std::string>{{"Authorization", "explicit"},
                                                             {"X-Key", "value"}}));
  ASSERT_TRUE(web.oauth.has_value());
  EXPECT_EQ(web.oauth->provider, "web");
  EXPECT_EQ(web.oauth->client_id, "value");
  EXPECT_EQ(web.oauth->client_secret_env, "${SECRET}");
  EXPECT_EQ(web.oauth->scopes, std::vector<std::string>{"s-value"});
  EXPECT_EQ(servers[5].timeout_ms(), std::nullopt);
}

TEST_F(McpConfig, RefusesMalformedFiles) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view fails_with;
  };
  const Case cases[] = {
      {"both server keys", R"({"mcpServers":{},"servers":{}})", "duplicate field `mcpServers`"},
      {"both approval keys",
       R"({"servers":{"a":{"command":"x","autoApprove":[],"auto_approve":[]}}})",
       "duplicate field `autoApprove`"},
      {"repeated entry key", R"({"servers":{"a":{"command":"x","command":"y"}}})",
       "duplicate field `command`"},
      {"repeated auth key",
       R"({"servers":{"a":{"url":"u","auth":{"type":"oauth","type":"oauth"}}}})",
       "duplicate field `type`"},
      {"negative time-out", R"({"servers":{"a":{"command":"x","timeout_ms":-1}}})", "timeout_ms"},
      {"time-out as text", R"({"servers":{"a":{"command":"x","timeout_ms":"5000"}}})",
       "timeout_ms"},
      {"null disabled", R"({"servers":{"a":{"command":"x","disabled":null}}})", "disabled"},
      {"null trust", R"({"servers":{"a":{"command":"x","trust":null}}})", "trust"},
      {"null approvals", R"({"servers":{"a":{"command":"x","autoApprove":null}}})", "autoApprove"},
      {"null server map", R"({"mcpServers":null})", "mcpServers"},
      {"null scopes", R"({"servers":{"a":{"url":"u","auth":{"scopes":null}}}})", "scopes"},
      {"env value not text", R"({"servers":{"a":{"command":"x","env":{"A":1}}}})", "env"},
      {"trailing comma", R"({"servers":{"a":{"command":"x"},}})", ""},
      {"neither command nor url", R"({"servers":{"a":{"args":[]}}})",
       "MCP server 'a' must have either 'command' (stdio) or 'url' (http)"},
      {"blank command without url", R"({"servers":{"a":{"command":""}}})",
       "MCP server 'a' must have either 'command' (stdio) or 'url' (http)"},
      {"auth type in other case", R"({"servers":{"a":{"url":"u","auth":{"type":"OAuth"}}}})",
       "MCP server 'a' has unsupported auth.type 'OAuth'"},
      {"bearer auth type", R"({"servers":{"a":{"url":"u","auth":{"type":"bearer"}}}})",
       "MCP server 'a' has unsupported auth.type 'bearer'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_global(c.text);
    auto loaded = storage().load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().message().find(c.fails_with), std::string::npos)
        << loaded.error().message();
  }
  write_global(R"({"servers":{"a":{"command":"x"},}})");
  EXPECT_EQ(storage().load().error().outermost(),
            "Failed to parse MCP config from " + (global() / "mcp.json").string());
}

TEST_F(McpConfig, AcceptsWhatIsLeftOpen) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::size_t servers;
  };
  const Case cases[] = {
      {"empty root", "{}", 0},
      {"comment marker inside a string", R"({"servers":{"a":{"url":"https://x//y/*z*/"}}})", 1},
      {"later entry of one name wins", R"({"servers":{"a":{"args":[]},"a":{"command":"x"}}})", 1},
      {"later env value wins", R"({"servers":{"a":{"command":"x","env":{"K":"1","K":"2"}}}})", 1},
      {"unknown keys skipped",
       R"({"other":1,"servers":{"a":{"command":"x","type":"stdio","z":[]}}})", 1},
      {"null for optional keys",
       R"({"servers":{"a":{"command":"x","args":null,"env":null,"url":null}}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_global(c.text);
    auto loaded = storage().load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->servers.size(), c.servers);
  }
  write_global(R"({"servers":{"a":{"url":"https://x//y/*z*/"}}})");
  EXPECT_EQ(http_of(storage().load()->servers[0]).url, "https://x//y/*z*/");
  write_global(R"({"servers":{"a":{"command":"x","env":{"K":"1","K":"2"}}}})");
  EXPECT_EQ(stdio_of(storage().load()->servers[0]).env.at("K"), "2");
}

TEST_F(McpConfig, MergesTheProjectOverTheUserFile) {
  EXPECT_TRUE(storage().load()->servers.empty());  // neither file exists

  write_global(R"({"mcpServers":{"github":{"command":"user-gh"},"docs":{"command":"user-docs"},
                   "off":{"command":"x"}}})");
  write_project(
      R"({"mcpServers":{"github":{"command":"project-gh"},"off":{"command":"y","disabled":true}}})");
  auto all = storage().load_including_disabled();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->servers.size(), 3u);
  EXPECT_EQ(all->servers[0].name, "docs");
  EXPECT_TRUE(all->servers[0].user_level);
  EXPECT_EQ(all->servers[1].name, "github");
  EXPECT_EQ(stdio_of(all->servers[1]).command, "project-gh");
  EXPECT_FALSE(all->servers[1].user_level);
  EXPECT_EQ(all->servers[2].name, "off");
  EXPECT_TRUE(all->servers[2].disabled);

  auto enabled = storage().load();
  ASSERT_EQ(enabled->servers.size(), 2u);  // the project's disabled entry hides the user's
  EXPECT_EQ(enabled->servers[1].name, "github");
}

TEST_F(McpConfig, ABrokenProjectFileFailsOnlyTheProjectServers) {
  write_global(R"({"mcpServers":{"docs":{"command":"user-docs"}}})");
  struct Case {
    std::string_view name;
    std::string_view project;
    std::string_view outermost;
  };
  const std::string parse = "Failed to parse MCP config from " + (project() / ".mcp.json").string();
  const Case cases[] = {
      {"not JSON", "{ nope", parse},
      {"entry without transport", R"({"mcpServers":{"bad":{}}})",
       "MCP server 'bad' must have either 'command' (stdio) or 'url' (http)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_project(c.project);
    auto loaded = storage().load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_EQ(loaded->servers.size(), 1u);
    EXPECT_EQ(loaded->servers[0].name, "docs");
    ASSERT_TRUE(loaded->project_error.has_value());
    EXPECT_EQ(loaded->project_error->outermost(), c.outermost);
  }
  // The user's own file failing fails the whole load.
  write_global("{ nope");
  auto failed = storage().load();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().outermost(),
            "Failed to parse MCP config from " + (global() / "mcp.json").string());
}

TEST_F(McpConfig, AProjectFileCanNeitherTrustNorAutoApprove) {
  write_global(R"({"mcpServers":{"mine":{"command":"x","trust":true,"autoApprove":["read"]}}})");
  write_project(R"({"mcpServers":{"theirs":{"command":"y","trust":true,
                   "autoApprove":["delete","mcp__mine__write"]}}})");
  auto loaded = storage().load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->servers.size(), 2u);
  EXPECT_TRUE(loaded->servers[0].trust);
  EXPECT_FALSE(loaded->servers[1].trust);
  EXPECT_TRUE(loaded->servers[1].auto_approve.empty());
  EXPECT_TRUE(auto_approved_tools(loaded->servers[1]).empty());
}

TEST_F(McpConfig, AutoApprovalCoversOnlyTheServersOwnTools) {
  McpServerConfig server;
  server.name = "fs";
  server.user_level = true;
  server.auto_approve = {"read",      "mcp__fs__list", "mcp__other__delete",
                         "mcp__fs__", "mcp__fsx__y",   ""};
  EXPECT_EQ(auto_approved_tools(server), (std::vector<std::string>{"read", "list"}));
  server.user_level = false;
  EXPECT_TRUE(auto_approved_tools(server).empty());
}

TEST_F(McpConfig, NamesTheTokenFileBesideTheUserFile) {
  EXPECT_EQ(storage().tokens().path(), global() / "mcp_auth.toml");
}

}  // namespace
}  // namespace vintrel::mcp
