#include "app/git_ops/origin_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/app/git_ops/git_fixture.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;

TEST(OriginUrlTest, ReadsTheHostAndWebAddressOfBothForms) {
  struct Case {
    std::string_view url;
    std::optional<OriginAddress> address;
  };
  const std::vector<Case> cases = {
      {"https://user:token@github.com:8443/owner/repo.git",
       OriginAddress{"github.com", "https://github.com/owner/repo"}},
      {"git@github.com:owner/repo.git",
       OriginAddress{"github.com", "https://github.com/owner/repo"}},
      {"  ssh://git@git.example.org/group/sub/project/  ",
       OriginAddress{"git.example.org", "https://git.example.org/group/sub/project"}},
      {"https://gitlab.example.com", OriginAddress{"gitlab.example.com", std::nullopt}},
      {"https://gitlab.example.com/.git", OriginAddress{"gitlab.example.com", std::nullopt}},
      {"host.example.com:repo", OriginAddress{"host.example.com", "https://host.example.com/repo"}},
      {"https://a@b@c.example.com/x", OriginAddress{"c.example.com", "https://c.example.com/x"}},
      {"/srv/git/repo.git", std::nullopt},
      {"file:///srv/git/repo.git", std::nullopt},
      {"../sibling", std::nullopt},
      {"C:\\repos\\x", std::nullopt},
      {"c:repo", std::nullopt},
      {"git@localhost:owner/repo.git", std::nullopt},
      {"https://localhost:3000/owner/repo", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"git@:owner/repo", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_origin_url(c.url), c.address);
  }
}

TEST(OriginUrlTest, UserInformationIsDroppedFromAddresses) {
  struct Case {
    std::string_view address;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"https://user:token@example.com/a.git", "https://example.com/a.git"},
      {"https://u@x:p@w@example.com:81/a@b", "https://example.com:81/a@b"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"ssh://git@example.com", "ssh://example.com"},
      {"git@example.com:a/b.git", "git@example.com:a/b.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(without_user_info(c.address), c.expected);
  }
}

class RepoHostTest : public GitFixture {};

TEST_F(RepoHostTest, TelemetryRecordsTheRemoteAddressWithoutSecrets) {
  const auto with_origin = make_repo("with-origin");
  git(with_origin, {"remote", "add", "origin", "https://bot:ghp_secret@example.com/o/r.git"});
  const std::string without_origin = make_repo("without-origin").string();
  const std::string gone = (root() / "gone").string();
  const std::string padded = "  " + with_origin.string() + "\n";
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"no value", std::nullopt, ""},
      {"a blank value", " \t", ""},
      {"an address as given", " https://user:token@example.com/a.git",
       " https://example.com/a.git"},
      {"a short address", "git@example.com:a/b.git", "git@example.com:a/b.git"},
      {"a folder's origin", padded, "https://example.com/o/r.git"},
      {"a folder without origin", without_origin, ""},
      {"a folder that is gone", gone, ""},
      {"git@ alone counts as an address", "git@", "git@"},
      {"shorter, a folder name", "git", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_repo_host_for_telemetry(c.value), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::git_ops
