#include "engine/capabilities/tools/sensitive_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;

class SensitivePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  const SensitivePaths sensitive_{"/home/tester/.vintrel", ".vintrel"};
  std::optional<std::string> saved_home_;
};

TEST(CredentialMarkersForTest, LowerCasesAndUsesForwardSlashes) {
  EXPECT_EQ(credential_markers_for("/Home/Me/.Vintrel/"),
            (std::vector<std::string>{"/home/me/.vintrel/auth.toml", "/home/me/.vintrel/auth/",
                                      "/home/me/.vintrel/config.toml",
                                      "/home/me/.vintrel/mcp_auth.toml"}));
  EXPECT_EQ(credential_markers_for("C:\\Users\\me")[0], "c:/users/me/auth.toml");
  EXPECT_TRUE(credential_markers_for("/").empty());
  EXPECT_TRUE(credential_markers_for("").empty());
}

TEST(IsCredentialPathTest, NamesUnderTheBase) {
  struct Case {
    std::string_view path;
    bool credential;
  };
  const Case cases[] = {
      {"/e/auth.toml", true},
      {"/e/auth.toml.bak", true},
      {"/e/mcp_auth.toml", true},
      {"/e/config.toml", true},
      {"/e/auth", true},
      {"/e/auth/token", true},
      {"/e/authx", false},
      {"/e/config.json", false},
      {"/e/sub/auth.toml", false},
      {"/other/auth.toml", false},
      {"/e", false},
      {"/ex/auth.toml", false},
      {"/e/x/../auth.toml", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_credential_path(c.path, "/e"), c.credential);
  }
}

TEST_F(SensitivePathsTest, PathIsSensitive) {
  struct Case {
    std::string_view path;
    bool sensitive;
  };
  const Case cases[] = {
      // System prefixes and their exceptions.
      {"/usr/bin/env", true},
      {"/usr/local/bin/tool", false},
      {"/var/log/system.log", true},
      {"/var/folders/x", false},
      {"/private/var/tmp/x", false},
      {"/var/tmp/x", false},
      {"/etc", true},
      {"/etc/", true},
      {"/etcetera/x", false},
      {"/System/Library/x", true},
      {"/Library/x", false},
      {"/root/.profile", true},
      {"/tmp/x", false},
      {"/tmp/../etc/passwd", true},
      {"/usr/local/../bin/x", true},
      // Linux kernel, device and boot interfaces.
      {"/proc/self/environ", true},
      {"/sys/class/x", true},
      {"/dev/sda", true},
      {"/boot/vmlinuz", true},
      {"/lib/x86_64-linux-gnu/libc.so.6", true},
      {"/lib64/ld-linux-x86-64.so.2", true},
      {"/library-data/x", true},
      {"/opt/lib/x", false},
      // The engine home's credential files.
      {"/home/tester/.vintrel/auth.toml", true},
      {"/home/tester/.vintrel/auth/token", true},
      {"/home/tester/.vintrel/config.json", false},
      // The home directory's key stores and start-up files.
      {"/home/tester/.ssh/known_hosts", true},
      {"/home/tester/.aws", true},
      {"/home/tester/.gnupg/pubring.kbx", true},
      {"/home/tester/.zshrc", true},
      {"/home/tester/.profile", false},
      {"~/.ssh/authorized_keys", true},
      {"~/.aws/config", true},
      {"~", false},
      {"~/project/a.txt", false},
      {"/home/tester/project/../.ssh/x", true},
      // Names and extensions anywhere.
      {"/work/id_ed25519", true},
      {"id_rsa", true},
      {"proj/.env", true},
      {"proj/.env.local", true},
      {"proj/.env.example", false},
      {"credentials", true},
      {"server.CRT", true},
      {"certs/site.pem", true},
      {"a.key", true},
      {".pem", false},
      {"src/main.rs", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sensitive_.path_is_sensitive(fs::path(c.path)), c.sensitive);
  }
}

TEST_F(SensitivePathsTest, WithoutHomeTheHomeRulesAreSkipped) {
  ::unsetenv("HOME");
  EXPECT_FALSE(sensitive_.path_is_sensitive("/home/tester/.ssh/known_hosts"));
  EXPECT_FALSE(sensitive_.path_is_sensitive("~/.ssh/known_hosts"));
  EXPECT_TRUE(sensitive_.path_is_sensitive("/home/tester/.zshrc"));  // by its name
}

// The home directory's stores are found component by component, however HOME is written.
TEST_F(SensitivePathsTest, AHomeWrittenOddlyStillHoldsItsStores) {
  struct Case {
    std::string_view home;
    std::string_view path;
    bool sensitive;  // what holds secrets is sensitive as well
    bool holds_secrets;
  };
  const Case cases[] = {
      {"/home/tester/", "/home/tester/.ssh/config", true, true},
      {"/home/tester/", "~/.config/gh/hosts.yml", true, true},
      {"/home/tester/", "/home/tester/.config/ghx", false, false},
      {"/home/tester/", "/home/tester/.bashrc", true, true},
      {"/home/tester/", "/home/tester/.bashrc/x", false, false},
      {"/home//tester", "/home/tester/.aws/config", true, true},
      {"/", "/.aws/config", true, true},
      {"/", "/.awsx", false, false},
      {"/", "/.netrc", true, true},
      {"//", "/.kube/config", true, true},
      {"//", "//.ssh/id", true, true},
      {"//", "/.sshx/id", false, false},
      {"tester", "tester/.ssh/id", true, true},
      {"tester", "~/.docker/config.json", true, true},
      {"tester", "/tester/.ssh/x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.home) + " " + std::string(c.path));
    ::setenv("HOME", std::string(c.home).c_str(), 1);
    EXPECT_EQ(sensitive_.path_is_sensitive(fs::path(c.path)), c.sensitive);
    EXPECT_EQ(sensitive_.path_holds_secrets(fs::path(c.path)), c.holds_secrets);
  }
}

TEST_F(SensitivePathsTest, NonUtf8NamesSkipTheNameRules) {
  EXPECT_FALSE(sensitive_.path_is_sensitive(fs::path("/work/\xFF.pem")));
  EXPECT_TRUE(sensitive_.path_is_sensitive(fs::path("/etc/\xFF")));
}

TEST_F(SensitivePathsTest, References) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool references;
  };
  const Case cases[] = {
      {".env in a json string", R"({"path":"/proj/.env"})", true},
      {".env in single quotes", "cat '/proj/.env'", true},
      {".env.example", R"({"path":"/proj/.env.example"})", false},
      {".env.sample", "cat .env.sample", false},
      {".env.local", "cat .env.local", true},
      {".env.production", R"({"path":".env.production"})", true},
      {".env. with no name", "cat app/.env.", true},
      {".env. inside a name", "node -e 'console.log(process.env.KEY)'", false},
      {"GitHub CLI token store", "cat ~/.config/gh/hosts.yml", true},
      {"another process's environment", "cat /proc/$PPID/environ", true},
      {"a process's memory", R"({"path":"/proc/1/mem"})", true},
      {"proc status is no secret", "cat /proc/cpuinfo", false},
      {".ENV in capitals", R"({"path":"/proj/.ENV"})", true},
      {"harmless then sensitive", "cp .env.example .env.prod", true},
      {"windows path in json", R"({"file_path":"C:\\Users\\me\\.aws\\credentials"})", true},
      {"escaped slash in json", R"({"path":"\u002f.ssh/config"})", true},
      {"duplicated key in json", R"({"path":"a","path":"\u002f.ssh/x"})", true},
      {"nested array", R"({"a":[{"b":["x\\.kube\\config"]}]})", true},
      {"keys are not read", R"({"\u002f.ssh":"x"})", false},
      {"shell command", "cat ~/.aws/credentials", true},
      {"key file", "openssl x509 -in site.pem", true},
      {"engine credentials", "cat /home/tester/.vintrel/auth.toml", true},
      {"dot directory anywhere", R"({"path":"/srv/.vintrel/mcp_auth.toml"})", true},
      {"engine settings", "cat /home/tester/.vintrel/settings.json", false},
      {"plain", R"({"path":"src/main.rs"})", false},
      {"invalid json", R"({"path":"C:\\Users\\me\\.aws\\x")", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sensitive_.references(c.text), c.references);
  }
}

TEST(EnvDotReferenceIsSensitiveTest, Table) {
  struct Case {
    std::string_view lower;
    bool sensitive;
  };
  const Case cases[] = {
      {".env.example", false}, {".env.defaults", false},
      {".env.dist", false},    {".env.template", false},
      {".env.local", true},    {".env.", true},
      {".env.examples", true}, {"a .env.sample b", false},
      {".env", false},         {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(env_dot_reference_is_sensitive(c.lower), c.sensitive);
  }
}

TEST(TargetArgValuesTest, StringsOfTheTargetKeysInTableOrder) {
  using Values = std::vector<std::string>;
  EXPECT_EQ(target_arg_values(R"({"query":"q","path":"p","file_path":"f","url":1,"x":"y"})"),
            (Values{"f", "p", "q"}));
  EXPECT_EQ(target_arg_values(R"({"pattern":"*.rs","url":"http://x"})"),
            (Values{"*.rs", "http://x"}));
  EXPECT_EQ(target_arg_values("[\"path\"]"), Values{});
  EXPECT_EQ(target_arg_values("not json"), Values{});
}

TEST(SearchSkipPredicateTest, SkipsLogsAlwaysAndCredentialsWhenAsked) {
  const kelvane::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  fs::create_directory_symlink(home, dir.path() / "link");

  const auto skip = search_skip_predicate(SensitivePaths(dir.path() / "link", ""), "/work",
                                          /*skip_credentials=*/true);
  EXPECT_TRUE(skip("/work/app.LOG"));
  EXPECT_TRUE(skip("/work/x.log"));
  EXPECT_FALSE(skip("/work/.log"));
  EXPECT_FALSE(skip("/work/a.txt"));
  EXPECT_TRUE(skip(dir.path() / "link" / "auth.toml"));
  // The base's canonical form counts as well.
  EXPECT_TRUE(skip(fs::canonical(home) / "auth.toml"));
  EXPECT_FALSE(skip(fs::canonical(home) / "notes.md"));

  const auto keep = search_skip_predicate(SensitivePaths(dir.path() / "link", ""), "/work",
                                          /*skip_credentials=*/false);
  EXPECT_TRUE(keep("/work/app.log"));
  EXPECT_FALSE(keep(dir.path() / "link" / "auth.toml"));
}

// An application's credential folder as the host protects it, reached through a link.
class ProtectedFilesTest : public ::testing::Test {
 protected:
  ProtectedFilesTest() {
    fs::create_directories(real_dir());
    fs::create_directories(dir_.path() / "project");
    std::ofstream(real_dir() / "providers.json") << "{}";
    std::ofstream(dir_.path() / "project" / "a.txt") << "a";
    fs::create_directory_symlink(real_dir(), dir_.path() / "app");
    fs::create_directory_symlink(real_dir(), dir_.path() / "project" / "cfg");
    fs::create_symlink(real_dir() / "providers.json", dir_.path() / "project" / "notes.json");
  }

  fs::path real_dir() const { return dir_.path() / "real" / "kelvane"; }
  // The folder as the host names it: through the link.
  SensitivePaths sensitive() const {
    return SensitivePaths(
        dir_.path() / "engine", ".vintrel",
        {{dir_.path() / "app", {"providers.json*", "auth", "[a-z0-9]*_bots.json*"}}});
  }

  kelvane::testing::TempDir dir_;
};

TEST_F(ProtectedFilesTest, TheirNamesAreCredentialFilesUnderEitherFormOfTheFolder) {
  const fs::path app = dir_.path() / "app";
  struct Case {
    std::string_view name;
    fs::path path;
    bool credential;
  };
  const Case cases[] = {
      {"a protected name", app / "providers.json", true},
      {"in capitals", app / "PROVIDERS.JSON", true},
      {"a backup", app / "providers.json.bak", true},
      {"the token folder", app / "auth" / "token", true},
      {"a channel's bots file", app / "discord_bots.json", true},
      {"only the suffix", app / "_bots.json", false},
      {"in a sub-folder", app / "sessions" / "providers.json", false},
      {"another file", app / "notes.md", false},
      {"a detour", app / "x" / ".." / "providers.json", true},
      {"the canonical folder", fs::canonical(real_dir()) / "providers.json", true},
      {"the root of a process",
       fs::path("/proc/self/root") / app.relative_path() / "providers.json", true},
      {"the same name elsewhere", dir_.path() / "project" / "providers.json", false},
  };
  const SensitivePaths paths = sensitive();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths.is_credential_file(c.path), c.credential);
    EXPECT_EQ(paths.path_holds_secrets(c.path), c.credential);
    EXPECT_EQ(paths.path_is_sensitive(c.path), c.credential);
  }
  EXPECT_TRUE(paths.references("cat " + (app / "providers.json").string()));
  EXPECT_FALSE(paths.references("cat " + (app / "notes.md").string()));
}

TEST_F(ProtectedFilesTest, SearchesLeaveThemOutThroughLinks) {
  const fs::path project = dir_.path() / "project";
  struct Case {
    std::string_view name;
    fs::path root;
    fs::path file;
    bool skipped;
  };
  const Case cases[] = {
      {"below a linked root", project / "cfg", project / "cfg" / "providers.json", true},
      {"a link to one", project, project / "notes.json", true},
      {"an ordinary file", project, project / "a.txt", false},
      {"the folder as named", dir_.path() / "app", dir_.path() / "app" / "providers.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(credential_file_filter(sensitive(), c.root)(c.file), c.skipped);
    EXPECT_EQ(search_skip_predicate(sensitive(), c.root, /*skip_credentials=*/true)(c.file),
              c.skipped);
    EXPECT_FALSE(search_skip_predicate(sensitive(), c.root, /*skip_credentials=*/false)(c.file));
  }
}

}  // namespace
}  // namespace vintrel::tools
