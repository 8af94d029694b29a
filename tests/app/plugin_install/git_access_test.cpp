// Git access for marketplaces and plugins: the address check, git's version, the credential
// texts, finding the program, and real clones, pulls and checkouts of local repositories with the
// git program and with the embedded git.
#include "app/plugin_install/git_access.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/plugin_install/embedded_git.h"
#include "tests/app/plugin_install/plugin_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::plugin_install {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
namespace stdfs = std::filesystem;
using testing::PluginFixture;

// Each refusal is compared with its full text, which tells the rules apart: a malformed address,
// an unsupported one, or one with a known scheme but no repository path. Blanks and newlines at
// the ends are refused, not trimmed, and the short form is accepted for the user git, so
// user@host:repo fails.
TEST(GitUrl, OnlyRepositoryAddressesOfKnownSchemesPass) {
  struct Case {
    std::string_view address;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"git@host:owner/repo.git", ""},
      {"git@host:a/b", ""},
      {"https://host/owner/repo", ""},
      {"http://127.0.0.1:8080/market.git", ""},
      {"ssh://git@host/owner/repo", ""},
      {"file:///srv/market", ""},
      {"", "malformed git url: "},
      {" https://host/a/b", "malformed git url:  https://host/a/b"},
      {"https://host/a/b\n", "malformed git url: https://host/a/b\n"},
      {"git@host:/", "unsupported or malformed git url: git@host:/"},
      {"/srv/market", "unsupported or malformed git url: /srv/market"},
      {"user@host:repo", "unsupported or malformed git url: user@host:repo"},
      {"https://host/", "git url missing repository path: https://host/"},
      {"file:///", "git url missing repository path: file:///"},
      {"git://host/repo", "unsupported git url scheme: git"},
      // Options in disguise: git would read these operands as options, ssh such a host.
      {"--upload-pack=touch /tmp/x", "malformed git url: --upload-pack=touch /tmp/x"},
      {"-c", "malformed git url: -c"},
      {"git@-oProxyCommand=x:a/b", "malformed git url: git@-oProxyCommand=x:a/b"},
      {"ssh://-oProxyCommand=x/a/b",
       "unsupported or malformed git url: ssh://-oProxyCommand=x/a/b"},
      {"ssh://-x/a/b", "malformed git url: ssh://-x/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto checked = validate_git_url(c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // An accepted address holds no error to read, so the test must stop here before error() is
      // called.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

// A missing patch number reads as 0, so "2.45" gives 2.45.0, and text after the numbers, such as
// ".windows.1", is ignored. A major number of 99999999999 is more than 32 bits hold and gives no
// version instead of a wrapped one.
TEST(GitVersion, ReadsMajorMinorAndPatch) {
  struct Case {
    std::string_view output;
    std::optional<GitVersion> version;
  };
  const Case cases[] = {
      {"git version 2.39.5 (Apple Git-154)\n", GitVersion{2, 39, 5}},
      {"git version 2.45", GitVersion{2, 45, 0}},
      {"git version 2.35.0.windows.1", GitVersion{2, 35, 0}},
      {"git version x.y", std::nullopt},
      {"git version", std::nullopt},
      {"hg version 2.1.0", std::nullopt},
      {"git version 99999999999.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_git_version(c.output), c.version);
  }
}

TEST(GitCredentials, FailuresAreRecognisedAndExplainedByHost) {
  const TempDir dir;
  // The message for a maker host depends on whether auth.toml exists in this folder. Pointing the
  // variable at an empty temp folder keeps the sign-in state of the machine out of the test.
  const ScopedEnv engine_home("VINTREL_HOME", dir.path().string());
  EXPECT_TRUE(is_credential_failure("fatal: could not read Username for 'https://x': no"));
  EXPECT_TRUE(is_credential_failure("remote: Authentication failed for x"));
  // The match is case-sensitive: the same words with a capital A are recognised above.
  EXPECT_FALSE(is_credential_failure("fatal: authentication failed"));
  EXPECT_FALSE(is_credential_failure("fatal: repository not found"));

  struct Case {
    std::string_view address;
    bool maker;
  };
  // A host matches as a whole or as a subdomain after a dot: git.hollect.com passes, while
  // evilglendrow.com merely ends in the same letters. The SSH form is refused even for a maker
  // host.
  const Case hosts[] = {
      {"https://glendrow.com/team/tools.git", true},  {"https://git.hollect.com/team/tools", true},
      {"https://evilglendrow.com/team/tools", false}, {"git@glendrow.com:team/tools.git", false},
      {"https://example.com/team/tools", false},
  };
  for (const Case& c : hosts) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_maker_hosting_url(c.address), c.maker);
  }

  // The blanks in front and the newline at the end are there to be trimmed; the expected messages
  // quote the text without them.
  const std::string output = "  fatal: could not read Username\n";
  // The first argument is the operation's name and opens the message. The three calls cover
  // another host, a maker host without auth.toml, and a maker host with it.
  EXPECT_EQ(credential_failure_message("克隆", "https://example.com/a/b", output),
            "克隆失败：该仓库需要认证（私有仓库）。请改用 SSH 地址（git@…）或先用 git "
            "配置好凭证后重试。\n原始错误：fatal: could not read Username");
  EXPECT_EQ(credential_failure_message("更新", "https://glendrow.com/a/b", output),
            "更新失败：该私有仓库需要认证。请先 /login 登录（glendrow.com / hollect.com "
            "登录后可自动使用凭证），或改用 SSH 地址（git@…）。\n原始错误：fatal: could not read "
            "Username");
  // An empty file is enough: its existence turns the advice from signing in to signing in again.
  std::ofstream(dir.path() / "auth.toml") << "";
  EXPECT_EQ(credential_failure_message("克隆", "https://glendrow.com/a/b", output),
            "克隆失败：登录已过期或凭证无效，请运行 /login 重新登录后重试。\n原始错误：fatal: "
            "could not read Username");
}

TEST(GitUrl, HttpAddressesAreKnownByTheirScheme) {
  EXPECT_TRUE(is_http_url("http://h/a"));
  EXPECT_TRUE(is_http_url("https://h/a"));
  // The scheme is compared as written, so capitals don't count as HTTP here.
  EXPECT_FALSE(is_http_url("HTTP://h/a"));
  EXPECT_FALSE(is_http_url("file:///a"));
}

class GitAccess : public PluginFixture {};

TEST_F(GitAccess, TheProgramIsFoundOrNamedOutright) {
  const auto found = detect_git();
  ASSERT_TRUE(found);
  EXPECT_TRUE(git_version(*found));

  const std::string named = (root() / "my-git").string();
  // An empty file that couldn't run as a program, which shows that the named path isn't probed.
  std::ofstream(named) << "";
  {
    // Set for this block alone, so that the named path can't answer the check for a missing
    // program below.
    const ScopedEnv env("VINTREL_GIT_PATH", named);
    EXPECT_EQ(detect_git(), named);  // taken as it is, never run
  }
  without_git_program();
  EXPECT_EQ(detect_git(), std::nullopt);
}

TEST_F(GitAccess, TheProbesDecideWhichProgramIsUsed) {
  // Stand-ins for git and which on a PATH of their own; the fallback is the machine's git.
  struct Case {
    std::string_view name;
    int git_status;
    std::string_view which_prints;
    std::string expected;
  };
  const std::string bin = (root() / "bin").string();
  // The first row also shows that the newline printed by which is cut off. When which prints
  // nothing, the bare name is used and left to the PATH. When git itself fails, the answer of
  // which is passed over for a fallback location.
  const Case cases[] = {
      {"which names it", 0, "/opt/tools/git\n", "/opt/tools/git"},
      {"which prints nothing", 0, "", "git"},
      {"git --version fails", 1, "/opt/tools/git\n", std::string(git_fallback_locations()[0])},
  };
  // The last row expects this path as the result, so a machine without it must fail here with a
  // clear reason.
  ASSERT_TRUE(stdfs::exists(git_fallback_locations()[0])) << "the machine's git is missing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(root() / "bin" / "git", "#!/bin/sh\nexit " + std::to_string(c.git_status) + "\n");
    write(root() / "bin" / "which", "#!/bin/sh\nprintf '" + std::string(c.which_prints) + "'\n");
    for (const char* program : {"git", "which"}) {
      stdfs::permissions(root() / "bin" / program, stdfs::perms::owner_all);
    }
    // PATH holds this folder and nothing else, so a lookup by name can't reach the real git. The
    // scripts still run because they name /bin/sh by its full path.
    const ScopedEnv path("PATH", bin);
    EXPECT_EQ(detect_git(), c.expected);
  }
}

TEST_F(GitAccess, ShallowCloneTakesOneCommitAndHeadIsItsId) {
  const auto market = make_repo("market", {{"a.txt", "one"}});
  // The second commit makes the depth visible: a full clone would count 2 commits, the shallow one
  // counts 1, and its head must be the newer of them.
  market.write("a.txt", "two").commit("second");
  const auto dest = root() / "clone";
  ASSERT_TRUE(git_clone_shallow(market.url, dest));
  EXPECT_EQ(commit_count(dest), 1);
  const auto head = git_rev_parse_head(dest);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(*head, market.head());

  const auto failed = git_clone_shallow("file://" + (root() / "missing").string(), root() / "x");
  ASSERT_FALSE(failed);
  // Only the prefix is compared, as the rest is git's own text.
  EXPECT_TRUE(failed.error().message().starts_with("git clone failed: "))
      << failed.error().message();
  const auto outside = git_rev_parse_head(root());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message().starts_with("git rev-parse failed: "));
}

TEST_F(GitAccess, WithoutAProgramTheEmbeddedGitClonesFullHistory) {
  const auto market = make_repo("market", {{"a.txt", "one"}});
  market.write("a.txt", "two").commit("second");
  without_git_program();
  const auto dest = root() / "clone";
  const auto cloned = git_clone_shallow(market.url, dest);
  ASSERT_TRUE(cloned) << cloned.error().message();
  // Two commits, where the clone made by the program in the test above has one.
  EXPECT_EQ(commit_count(dest), 2);
  EXPECT_EQ(git_rev_parse_head(dest), market.head());

  const auto failed = git_clone_shallow("file://" + (root() / "missing").string(), root() / "x");
  ASSERT_FALSE(failed);
  // The prefix differs from the program's "git clone failed: ", which shows that the embedded git
  // did the work.
  EXPECT_TRUE(failed.error().message().starts_with("embedded git clone file://"));
}

TEST_F(GitAccess, EmbeddedPullMovesForwardOnlyByFastForward) {
  const auto market = make_repo("market", {{"a.txt", "one"}});
  without_git_program();
  const auto dest = root() / "clone";
  ASSERT_TRUE(embedded_git::clone(market.url, dest, std::nullopt, false));

  EXPECT_TRUE(embedded_git::pull_ff(dest, market.url));  // up to date
  market.write("a.txt", "two").commit("second");
  const auto pulled = embedded_git::pull_ff(dest, market.url);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(embedded_git::rev_parse_head(dest), market.head());
  // The pull has to update the files in the work folder as well as the head.
  EXPECT_EQ(kelvane::testing::read_file(dest / "a.txt"), "two");

  // A local commit the remote lacks, then a remote one: the histories have diverged.
  git(dest, {"commit", "--quiet", "--allow-empty", "-m", "local"});
  // Without the local commit this one could be pulled by fast-forward; with both, neither head is
  // an ancestor of the other.
  market.write("a.txt", "three").commit("third");
  const auto diverged = embedded_git::pull_ff(dest, market.url);
  ASSERT_FALSE(diverged);
  EXPECT_EQ(diverged.error().message(),
            "本地与远端历史分叉，拒绝非 fast-forward 更新（等价 git pull --ff-only）");

  git(dest, {"checkout", "--quiet", "--detach"});
  // The address leads nowhere, yet the error is about the detached head, so that state is checked
  // before the remote is contacted.
  const auto detached = embedded_git::pull_ff(dest, "file:///nowhere/at/all");
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "仓库处于 detached HEAD，无法 fast-forward 更新");
}

TEST_F(GitAccess, EmbeddedCheckoutDetachesAtARevision) {
  const auto plugin = make_repo("plugin", {{"a.txt", "one"}});
  const std::string first = plugin.head();
  plugin.write("a.txt", "two").commit("second");
  git(plugin.work, {"tag", "v2"});
  // The clone is made from the address, not from the work folder, so the tag has to be pushed to
  // be found there.
  git(plugin.work, {"push", "--quiet", "origin", "v2"});
  without_git_program();
  const auto dest = root() / "clone";
  ASSERT_TRUE(embedded_git::clone(plugin.url, dest, std::string("main"), false));

  // Goes back to the older commit by its full id, then forward again by the tag's name, so both
  // kinds of revision are resolved.
  ASSERT_TRUE(embedded_git::checkout_detach(dest, first));
  EXPECT_EQ(kelvane::testing::read_file(dest / "a.txt"), "one");
  EXPECT_EQ(git_line(dest, {"rev-parse", "HEAD"}), first);
  // Empty output means that the index and the files both match the commit; moving the head alone
  // would show a.txt as changed.
  EXPECT_EQ(git_line(dest, {"status", "--porcelain"}), "");
  ASSERT_TRUE(embedded_git::checkout_detach(dest, "v2"));
  EXPECT_EQ(kelvane::testing::read_file(dest / "a.txt"), "two");

  const auto missing = embedded_git::checkout_detach(dest, "no-such-rev");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "解析修订 `no-such-rev` 失败（仓库中不存在？）");
  // A folder that doesn't exist fails when the repository is opened, before any head is looked up.
  const auto opened = embedded_git::rev_parse_head(root() / "nothing");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with("open repo "));
}

}  // namespace
}  // namespace kelvane::plugin_install
