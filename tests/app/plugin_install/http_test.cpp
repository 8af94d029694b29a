// Marketplaces and plugins over http://, served by `git http-backend` behind a loopback CGI
// server: a shallow clone with the git program, the embedded git's clone and update when no
// program is found, and the credential explanation for a repository that answers 401.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app/plugin_install/installer.h"
#include "app/plugin_install/registry.h"
#include "engine/capabilities/world/process.h"
#include "tests/app/plugin_install/plugin_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/test_paths.h"

namespace kelvane::plugin_install {
namespace {

namespace stdfs = std::filesystem;
using testing::PluginFixture;

// The CGI server over the fixture's bare repositories; stopped with its process group.
class GitHttp : public PluginFixture {
 protected:
  // An ASSERT inside the base SetUp returns from that function alone, so the HasFatalFailure check
  // is what stops this one from going on with a half-built fixture.
  void SetUp() override {
    PluginFixture::SetUp();
    if (HasFatalFailure()) return;
    const auto python = kelvane::testing::find_program("python3");
    ASSERT_TRUE(python) << "python3 is required to serve git over http in these tests";
    stdfs::create_directories(root() / "remote");
    vintrel::world::Command command(python->string());
    // The child's stdin is a pipe whose write end moves into input_, so it stays open after SetUp
    // returns.
    command.arg(test_paths::kGitHttpServer)
        .arg((root() / "remote").string())
        .stdin_from(vintrel::world::Stdio::Pipe);
    auto child = vintrel::world::ChildProcess::spawn(command);
    ASSERT_TRUE(child) << child.error();
    server_.emplace(std::move(child).value());
    input_ = server_->take_stdin();
    const vintrel::UniqueFd output = server_->take_stdout();
    std::string port;
    // One byte is read at a time up to the newline. End of file or a read error also ends the
    // loop, so a server that dies early leaves the port empty and fails the next assertion.
    char c = 0;
    while (::read(output.get(), &c, 1) == 1 && c != '\n') port += c;
    ASSERT_FALSE(port.empty()) << "the git http server printed no port";
    base_ = "http://127.0.0.1:" + port;
  }

  std::string url(std::string_view path) const { return base_ + std::string(path); }

 private:
  std::optional<vintrel::world::ChildProcess> server_;
  // Declared after server_, so it is destroyed first: the server's stdin closes before its process
  // object goes.
  vintrel::UniqueFd input_;
  std::string base_;
};

// Neither repository has a manifest, so the marketplace takes its name from the address:
// "/program.git" becomes "program", and the clone is looked up under that name.
TEST_F(GitHttp, TheProgramClonesShallowAndTheEmbeddedGitTakesOver) {
  struct Case {
    std::string_view name;
    bool embedded;
    int commits;  // of the clone: the embedded git fetches the whole history
  };
  // Three commits exist when the clone is made, so a count of 1 proves a shallow clone and 3 a
  // full one. The embedded case must come last, because without_git_program stays in force for the
  // rest of the test.
  const Case cases[] = {{"program", false, 1}, {"embedded", true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto market = make_repo(c.name, {{"a.txt", "one"}});
    market.write("a.txt", "two").commit("second");
    market.write("a.txt", "three").commit("third");
    if (c.embedded) without_git_program();
    const std::string address = url("/" + std::string(c.name) + ".git");
    const auto added = marketplace::add_marketplace(address);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->git_commit, market.head());
    const stdfs::path clone = plugin_home() / "marketplaces" / std::string(c.name);
    EXPECT_EQ(commit_count(clone), c.commits);

    // This commit is made after the clone, so the update has exactly one commit to move forward
    // by.
    market.write("a.txt", "four").commit("fourth");
    const auto updated = marketplace::update_marketplace(c.name, out);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(updated->git_commit, market.head());
    EXPECT_EQ(kelvane::testing::read_file(clone / "a.txt"), "four");
  }
}

TEST_F(GitHttp, APrivateRepositoryIsExplainedAsNeedingCredentials) {
  make_repo("market", {{"a.txt", "one"}});
  const std::string address = url("/private/market.git");
  const auto added = marketplace::add_marketplace(address);
  ASSERT_FALSE(added);
  const std::string message = added.error().message();
  EXPECT_TRUE(
      message.starts_with("clone " + address +
                          ": 克隆失败：该仓库需要认证（私有仓库）。请改用 SSH 地址（git@…）或"
                          "先用 git 配置好凭证后重试。\n原始错误："))
      << message;
  // The explanation is put in front of git's own words, which must still be in the message.
  EXPECT_NE(message.find("could not read Username"), std::string::npos) << message;

  // The embedded git fails with a message of its own, which starts with the address twice and not
  // with the explanation above.
  without_git_program();
  const auto embedded = marketplace::add_marketplace(address);
  ASSERT_FALSE(embedded);
  EXPECT_TRUE(embedded.error().message().starts_with("clone " + address + ": embedded git clone " +
                                                     address + ": "))
      << embedded.error().message();
  EXPECT_EQ(marketplace::list_marketplaces()->size(), 0U);
}

}  // namespace
}  // namespace kelvane::plugin_install
