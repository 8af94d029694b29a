// Project trust in real folders: the key of a project path, the store file and its faults, and
// the split of a server list into what may start and what is held back.
#include "engine/capabilities/mcp/trust.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/capabilities/siphash/path_key.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vintrel::mcp {
namespace {

using kelvane::testing::LogCapture;
using kelvane::testing::TempDir;

// The transport is a fixed placeholder, since these tests start no server; only the name, the
// level and the trust flag differ between entries.
McpServerConfig server(std::string name, bool user_level, bool trust = false) {
  McpServerConfig config;
  config.name = std::move(name);
  config.transport = StdioTransport{"x", {}, {}, std::nullopt};
  config.user_level = user_level;
  config.trust = trust;
  return config;
}

std::vector<std::string> names(const std::vector<McpServerConfig>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name);
  return out;
}

// The key depends on path components, not on spelling: extra separators, "." and backslashes
// change nothing, letter case does. In the hash input checked at the end, components are joined
// without separators, so only the trailing 8-byte count can separate "u/proj" from "uproj". For
// "/a/bc" it goes 1, rotated right to 0x4000000000000000, plus 2, rotated to 0x9000000000000000,
// which ends in byte 0x90 when stored low byte first.
TEST(McpTrustKey, HashesThePathAsGiven) {
  const std::string key = project_trust_key("/home/u/proj");
  // Sixteen lowercase hex digits spell one 64-bit value, leading zeros included.
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct Case {
    std::string_view name;
    std::string_view path;
    bool same;
  };
  const Case cases[] = {
      {"one trailing slash", "/home/u/proj/", true},
      {"a dot component", "/home/u/./proj", true},
      {"doubled separators", "//home//u/proj", true},
      {"backslashes", "\\home\\u\\proj", true},
      {"other letter case", "/home/u/Proj", false},
      {"another folder", "/home/u/proj2", false},
      {"components joined differently", "/home/uproj", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(project_trust_key(std::string(c.path)) == key, c.same);
  }
  // The running count of hashed bytes is rotated by 2 bits at each component.
  EXPECT_EQ(siphash::path_hash_input("/a/bc", siphash::LengthCount::SumRotated),
            std::string("abc\0\0\0\0\0\0\0\x90", 11));
}

// The temporary folder serves both as the home of the store file and as the parent of the project.
// The project folder is not created here, so trust is mostly decided for a path that does not
// exist on disk.
class McpTrustStore : public ::testing::Test {
 protected:
  std::filesystem::path project() const { return dir_.path() / "project"; }
  void write_store(std::string_view text) const { dir_.write("mcp_trust.json", text); }
  // The strings go into the JSON without escaping, so neither may hold a quote or a backslash.
  std::string entry(std::string_view key, std::string_view path) const {
    return "\"" + std::string(key) + "\":{\"path\":\"" + std::string(path) + "\"}";
  }

  TempDir dir_;
};

TEST_F(McpTrustStore, TrustsExactlyTheProjectsWhoseKeyIsListed) {
  // Both keys come from the temporary folder's path, so they are computed at run time instead of
  // being written as literals.
  const std::string own = project_trust_key(project());
  const std::string other = project_trust_key(dir_.path() / "elsewhere");
  struct Case {
    std::string_view name;
    std::string store;  // empty: no file
    bool trusted;
    // Rows that leave this out expect a silent log, so a missing file or an empty project list
    // must not be reported as a fault.
    bool logged = false;
  };
  // The key alone decides: a foreign path under the own key is trusted, the own path under another
  // key is not. A store with any fault counts as empty, so one entry without a path also takes
  // trust from the valid entry beside it.
  const Case cases[] = {
      {"no file", "", false},
      {"empty object", "{}", false},
      {"no projects", R"({"version":1,"projects":{}})", false},
      {"own key, any path", "{\"projects\":{" + entry(own, "/somewhere/else") + "}}", true},
      {"own path under another key", "{\"projects\":{" + entry(other, project().string()) + "}}",
       false},
      {"later of a repeated project wins",
       "{\"projects\":{" + entry(own, "a") + "," + entry(own, "b") + "}}", true},
      {"an entry without path spoils every entry",
       "{\"projects\":{" + entry(own, "x") + ",\"" + other + "\":{}}}", false, true},
      {"negative version", "{\"version\":-1,\"projects\":{" + entry(own, "x") + "}}", false, true},
      {"repeated key in an entry",
       "{\"projects\":{\"" + own + "\":{\"path\":\"a\",\"path\":\"b\"}}}", false, true},
      {"not JSON", "{projects", false, true},
      {"comments are not allowed", "{/* c */\"projects\":{" + entry(own, "x") + "}}", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the store of the previous case has to go first. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(dir_.path() / "mcp_trust.json");
    if (!c.store.empty()) write_store(c.store);
    // A new capture for each case keeps the line count below free of earlier messages.
    LogCapture logs;
    EXPECT_EQ(is_project_trusted(project(), dir_.path(), std::nullopt), c.trusted);
    const auto lines = logs.lines();
    // This must stop the test on a wrong count, because lines[0] is read next.
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      // Only the start and end of the message are fixed; the reason between the parentheses is
      // left open.
      EXPECT_TRUE(lines[0].starts_with("[mcp] mcp trust store unreadable (")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("); treating as empty")) << lines[0];
    }
  }
}

TEST_F(McpTrustStore, HoldsBackTheServersOfAnUntrustedProject) {
  // Builds a new list for each call, so both partitions start from the same three servers. "p2"
  // sets its own trust flag, yet is held back with "p1": that flag does not replace trust in the
  // project.
  const auto list = [] {
    return std::vector<McpServerConfig>{server("p1", false), server("user", true),
                                        server("p2", false, /*trust=*/true)};
  };
  auto untrusted = partition_by_trust(list(), project(), dir_.path(), std::nullopt);
  EXPECT_EQ(names(untrusted.allowed), std::vector<std::string>{"user"});
  EXPECT_EQ(names(untrusted.blocked), (std::vector<std::string>{"p1", "p2"}));

  write_store("{\"projects\":{" + entry(project_trust_key(project()), "p") + "}}");
  auto trusted = partition_by_trust(list(), project(), dir_.path(), std::nullopt);
  // With the project trusted, the list comes back in its original order, the user's server still
  // between the project's two.
  EXPECT_EQ(names(trusted.allowed), (std::vector<std::string>{"p1", "user", "p2"}));
  EXPECT_TRUE(trusted.blocked.empty());

  // Opened through a link, the same folder is another project.
  std::filesystem::create_directories(project());
  // The link's target exists, so a lookup that resolved links would find the trusted key. The path
  // is hashed as given, so the link gets a key the store does not list.
  std::filesystem::create_directory_symlink(project(), dir_.path() / "link");
  EXPECT_FALSE(is_project_trusted(dir_.path() / "link", dir_.path(), std::nullopt));
}

}  // namespace
}  // namespace vintrel::mcp
