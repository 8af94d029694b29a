// The plugins settings operations over real marketplaces (git repositories reached by file://
// addresses), real state files in the case's own engine home, and small stand-in git programs
// where a test needs a given git version.
#include "app/plugins_config/plugins_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/plugin_install/bootstrap.h"
#include "app/plugin_install/registry.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/toolkit/json.h"
#include "tests/app/plugin_install/plugin_fixture.h"
#include "tests/support/scoped_env.h"

namespace kelvane::plugins_config {
namespace {

namespace stdfs = std::filesystem;
namespace vp = vintrel::plugins;
using plugin_install::BuiltinMarketplaces;
using plugin_install::testing::Repo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vintrel::json::Json;

// SetUp only creates the repositories. Registering them is left to each test, because some of them
// need a plugin home in which no marketplace or just one is known.
class PluginsConfig : public plugin_install::testing::PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    if (HasFatalFailure()) return;
    // Each plugin stands for one case of the overview. "author" comes as an object, as a string
    // and as a number, and the number is shown as no author. Only "core" has the system tier, and
    // only "recorded-without" has a source address of its own, one that cannot be cloned.
    main_ = make_repo("main", {{".vintrel-plugin/marketplace.json", R"({"name": "main",
      "plugins": [
        {"name": "core", "source": "./", "tier": "system"},
        {"name": "offered", "version": "1.1.0", "author": {"name": "Ann"}},
        {"name": "same", "version": "1.0.0", "author": "Bob"},
        {"name": "unversioned", "author": 7},
        {"name": "recorded-without", "version": "1.0.0",
         "source": {"source": "url", "url": ")" + gone_url() + R"("}}]})"}});
    // "kept" later receives an install record and "extra" does not, which separates what a hidden
    // marketplace still shows from what it holds back.
    second_ = make_repo("second", {{".vintrel-plugin/marketplace.json", R"({"name": "second",
      "plugins": [{"name": "kept"}, {"name": "extra"}]})"}});
    builtin_ = {main_.url, second_.url};
  }

  // Registers both built-in marketplaces and records installs without fetching anything.
  void register_with_records() {
    std::ostringstream warnings;
    // Synchronising has to come first: it registers the marketplaces and installs "core". The
    // records below are added to the file it leaves, so saving keeps the one for "core".
    ASSERT_TRUE(marketplace_sync(builtin_, warnings)) << warnings.str();
    auto file = vp::state::load_installed_plugins_file(*vp::installed_plugins_file_path());
    ASSERT_TRUE(file);
    // Works on the loaded file through the reference capture, so nothing reaches the disk until
    // the save at the end. The folder recorded is that of the whole marketplace, which the
    // synchronisation has already created.
    const auto record = [&](std::string plugin, std::string market,
                            std::optional<std::string> version) {
      file->plugins[vp::plugin_key(plugin, market)] = {.marketplace = market,
                                                       .plugin = plugin,
                                                       .plugin_dir = "marketplaces/" + market,
                                                       .installed_at = "2026-01-01T00:00:00Z",
                                                       .version = std::move(version)};
    };
    // Recorded against offered versions: "offered" has 1.0.0 against 1.1.0 and is due an update;
    // "same" is equal; "unversioned" has 0.1.0 but nothing is offered to compare with;
    // "recorded-without" has no recorded version against 1.0.0 and is due one; "kept" has none on
    // either side and is not.
    record("offered", "main", "1.0.0");
    record("same", "main", "1.0.0");
    record("unversioned", "main", "0.1.0");
    record("recorded-without", "main", std::nullopt);
    record("kept", "second", std::nullopt);
    ASSERT_TRUE(vp::state::save_installed_plugins_file(*vp::installed_plugins_file_path(), *file));
  }

  // A repository that does not exist, so that cloning it fails without leaving the machine.
  std::string gone_url() const { return "file://" + (root() / "remote" / "gone.git").string(); }

  Repo main_;
  Repo second_;
  BuiltinMarketplaces builtin_;
};

TEST_F(PluginsConfig, TheOverviewMergesManifestsWithInstalledRecords) {
  register_with_records();
  // With false, the second marketplace is missing from the marketplace list, yet its installed
  // plugin "kept" still appears after those of main. Hiding a marketplace must not hide what the
  // user already has.
  const auto overview = build_market_overview(false, builtin_);
  ASSERT_TRUE(overview) << overview.error();
  const Json json = to_json(*overview);
  // The system plugin was installed by the synchronisation.
  EXPECT_EQ(json["marketplaces"], Json::parse(R"([{"name": "main", "source": ")" + main_.url +
                                              R"(", "plugin_count": 5}])"));
  struct Case {
    std::string name;
    bool installed;
    Json author;
    Json installed_version;
    bool update_available;
    Json homepage;
  };
  // The homepage is the address of the plugin's own source where it has one, as for
  // "recorded-without", and otherwise the address of its marketplace. The rows also fix the order:
  // manifest order within main, then the second marketplace.
  const std::vector<Case> cases = {
      {"core", true, nullptr, nullptr, false, main_.url},
      {"offered", true, "Ann", "1.0.0", true, main_.url},
      {"same", true, "Bob", "1.0.0", false, main_.url},
      {"unversioned", true, nullptr, "0.1.0", false, main_.url},
      {"recorded-without", true, nullptr, nullptr, true, gone_url()},
      {"kept", true, nullptr, nullptr, false, second_.url},
  };
  // A fatal check, because the loop indexes the array by the position of each row.
  ASSERT_EQ(json["plugins"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Json& plugin = json["plugins"][i];
    EXPECT_EQ(plugin["name"], c.name);
    EXPECT_EQ(plugin["installed"], c.installed);
    EXPECT_EQ(plugin["author"], c.author);
    EXPECT_EQ(plugin["installed_version"], c.installed_version);
    EXPECT_EQ(plugin["update_available"], c.update_available);
    EXPECT_EQ(plugin["homepage"], c.homepage);
  }
  // Shown, the second marketplace lists all its plugins.
  const auto shown = build_market_overview(true, builtin_);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->marketplaces.size(), 2U);
  // Five plugins from main and two from the second marketplace; the hidden form above had six,
  // lacking only "extra".
  EXPECT_EQ(shown->plugins.size(), 7U);
  EXPECT_EQ(shown->plugins.back().name, "extra");
  EXPECT_FALSE(shown->plugins.back().installed);
  // A plugin that is not installed still reports enabled as true, so this field says nothing about
  // presence and has to be read together with installed.
  EXPECT_TRUE(shown->plugins.back().enabled);
}

// A stand-in git program that only tells its version.
std::string fake_git(const stdfs::path& dir, const std::string& version) {
  const stdfs::path program = dir / ("git-" + version);
  // The temporary stream closes the script at the end of the statement. It must be closed before
  // it is run, as a system may refuse to execute a file still open for writing.
  std::ofstream(program) << "#!/bin/sh\necho 'git version " << version << "'\n";
  // A newly written file has no execute permission, so it has to be granted before the script can
  // be started.
  stdfs::permissions(program, stdfs::perms::owner_all);
  return program.string();
}

TEST_F(PluginsConfig, TheGitHintAndCheckFollowTheGitProgram) {
  // The git-subdir source is what makes a plugin need the system's git and so brings up the hint.
  // Its short "owner/repo" form is expected back as a full GitHub address in the homepage.
  const Repo subdir = make_repo("subdir", {{".vintrel-plugin/marketplace.json", R"({"name": "sub",
      "plugins": [{"name": "deep", "source": {"source": "git-subdir",
                    "url": "owner/repo", "path": "tools/deep"}}]})"}});
  ASSERT_TRUE(marketplace_add(subdir.url));
  struct Case {
    std::optional<std::string> version;  // none: no git program
    std::optional<std::string> hint_start;
    GitCheckDto check;
  };
  const std::string download(kGitDownloadUrl);
  // The required version is 2.35, so 2.34.0 sits just below the limit and 2.40.0 above it. With no
  // git program the check's third field is still true; it turns false only for a version that is
  // too low, so it must be read together with the first.
  const std::vector<Case> cases = {
      {std::nullopt, "未检测到 Git：", {false, std::nullopt, true, download}},
      {"2.30.0", "Git 版本过低：当前为 2.30.0，", {true, "2.30.0", false, download}},
      {"2.34.0", "Git 版本过低：当前为 2.34.0，", {true, "2.34.0", false, download}},
      {"2.40.0", std::nullopt, {true, "2.40.0", true, download}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.value_or("none"));
    // The variable is held for the whole iteration, so the overview and the git_check() call at
    // its end look at the same program. For the row without git it points to a path where no file
    // exists.
    const kelvane::testing::ScopedEnv git(
        "VINTREL_GIT_PATH", c.version ? fake_git(root(), *c.version) : (root() / "none").string());
    const auto overview = build_market_overview(false, builtin_);
    ASSERT_TRUE(overview) << overview.error();
    ASSERT_EQ(overview->plugins.size(), 1U);
    EXPECT_TRUE(overview->plugins[0].requires_system_git);
    EXPECT_EQ(overview->plugins[0].homepage, "https://github.com/owner/repo.git");
    if (c.hint_start) {
      ASSERT_TRUE(overview->git_hint);
      EXPECT_THAT(*overview->git_hint, ::testing::StartsWith(*c.hint_start));
    } else {
      EXPECT_EQ(overview->git_hint, std::nullopt);
    }
    EXPECT_EQ(to_json(git_check()), to_json(c.check));
  }
  // The lambda is called at once, which limits the changed variable to the building of this
  // overview; the text is examined afterwards.
  const auto low = [&] {
    const kelvane::testing::ScopedEnv git("VINTREL_GIT_PATH", fake_git(root(), "2.30.0"));
    return build_market_overview(false, builtin_);
  }();
  ASSERT_TRUE(low && low->git_hint);
  // The table compares only the beginning of each hint. Here the complete text is fixed once, with
  // the required version and the download address.
  EXPECT_EQ(*low->git_hint,
            "Git 版本过低：当前为 2.30.0，来自第三方仓库子目录（git-subdir 源）的插件安装依赖 git "
            "的 sparse-checkout 能力，需要 git ≥ 2.35。请升级 Git 后重启应用（下载：" +
                download + "）。");
}

TEST_F(PluginsConfig, SynchronisingReportsOnlyWhatFailed) {
  std::ostringstream warnings;
  // Neither path is ever created, so both marketplaces fail before they are registered.
  const BuiltinMarketplaces unreachable{"file://" + (root() / "gone-a.git").string(),
                                        "file://" + (root() / "gone-b.git").string()};
  const auto none = marketplace_sync(unreachable, warnings);
  ASSERT_FALSE(none);
  // One error text carries all the failures, joined by "; ", so the first failure does not keep
  // the second address from being tried.
  EXPECT_THAT(none.error(), HasSubstr("; "));
  EXPECT_THAT(none.error(), HasSubstr("gone-a.git"));
  EXPECT_THAT(none.error(), HasSubstr("gone-b.git"));

  // The same plugin home is used again, which shows that the failed attempt left nothing behind
  // that blocks a later one.
  ASSERT_TRUE(marketplace_sync(builtin_, warnings)) << warnings.str();
  const auto markets = plugin_install::marketplace::list_marketplaces();
  ASSERT_TRUE(markets);
  ASSERT_EQ(markets->size(), 2U);
  const auto installed = list_installed();
  ASSERT_TRUE(installed);
  // Of all the plugins offered by the two marketplaces only "core" is installed, because of its
  // system tier.
  ASSERT_EQ(installed->size(), 1U);
  EXPECT_EQ((*installed)[0].plugin, "core");

  // Once registered, an unreachable address is only a failed update of that marketplace.
  stdfs::remove_all(second_.bare);
  const auto failed = marketplace_sync(builtin_, warnings);
  ASSERT_FALSE(failed);
  // The message names the marketplace rather than the address, and main, which can still be
  // reached, is not mentioned.
  EXPECT_THAT(failed.error(), ::testing::StartsWith("second: "));
  EXPECT_THAT(failed.error(), ::testing::Not(HasSubstr("main")));
}

// The cases share one plugin home and depend on their order. The third one breaks the state file,
// and the fourth and fifth rely on it still being broken, so rows cannot be moved or run alone.
TEST_F(PluginsConfig, FailuresCarryTheirCause) {
  std::ostringstream warnings;
  ASSERT_TRUE(marketplace_add(main_.url));
  const stdfs::path clone_manifest =
      plugin_home() / "marketplaces/main/.vintrel-plugin/marketplace.json";
  const stdfs::path installed = plugin_home() / "installed_plugins.json";
  const std::string missing = "file://" + (root() / "missing").string();
  struct Case {
    std::string_view name;
    std::function<Result<void, std::string>()> run;
    std::string start;  // the context; its cause follows
  };
  const Case cases[] = {
      {"adding a repository that is not there", [&] { return marketplace_add(missing); },
       "clone " + missing + ": git clone failed: "},
      {"synchronising a marketplace whose manifest broke",
       [&] {
         // This overwrites the manifest in the local clone only; the repository it came from stays
         // intact.
         std::ofstream(clone_manifest) << R"({"name": )";
         return marketplace_sync(builtin_, warnings);
       },
       "main: parse " + clone_manifest.string() + ": "},
      {"switching with a state file that does not read",
       [&] {
         // Both the uninstall and the removal of the marketplace below have to read this file too,
         // so they fail with the same context.
         std::ofstream(installed) << "{broken";
         return set_enabled("same", "main", false);
       },
       "parse " + installed.string() + ": "},
      {"uninstalling", [&] { return uninstall("same", "main", warnings); },
       "parse " + installed.string() + ": "},
      {"removing the marketplace", [&] { return marketplace_remove("main"); },
       "parse " + installed.string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failed = c.run();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), ::testing::StartsWith(c.start));
    // The prefix check alone would accept a message that stops after the context, so the length
    // shows that a cause really follows.
    EXPECT_GT(failed.error().size(), c.start.size()) << failed.error();
  }
}

TEST_F(PluginsConfig, UpdateAllWarnsOfEachFailureAndGoesOn) {
  register_with_records();
  std::ostringstream warnings;
  // A plugin that fails to update does not turn the whole call into an error: the report is still
  // a success and lists the plugin under failed. "same", "unversioned" and "kept" have no update
  // and appear in neither list.
  const auto report = update_all(builtin_, warnings);
  ASSERT_TRUE(report) << report.error();
  // "offered" and "recorded-without" have updates; the second cannot be cloned from here.
  EXPECT_THAT(report->updated, ElementsAre("offered@main"));
  EXPECT_THAT(report->failed, ElementsAre("recorded-without@main"));
  EXPECT_THAT(warnings.str(),
              ::testing::StartsWith("⚠ 批量更新插件 `recorded-without@main` 失败："));
}

// A tombstone is the key of a plugin the user removed, kept in user_removed. It is written by a
// successful uninstall and cleared by the next install.
TEST_F(PluginsConfig, TombstonesFollowUninstallsAndInstalls) {
  std::ostringstream warnings;
  ASSERT_TRUE(marketplace_add(main_.url));
  // Uninstalling something that was never installed is an error, and the empty list checked
  // further down shows that it leaves no tombstone either.
  const auto missing = uninstall("same", "main", warnings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "plugin `same@main` not installed");
  // Reads the file anew on each call, so the checks see what was saved to disk. The list is
  // returned by value and outlives the loaded file. The load itself is not checked, so the file
  // has to be readable.
  const auto tombstones = [] {
    return vp::state::load_installed_plugins_file(*vp::installed_plugins_file_path())->user_removed;
  };
  EXPECT_TRUE(tombstones().empty());
  ASSERT_TRUE(install("same", "main", warnings));
  ASSERT_TRUE(uninstall("same", "main", warnings));
  EXPECT_THAT(tombstones(), ElementsAre("same@main"));
  ASSERT_TRUE(install("same", "main", warnings));
  EXPECT_TRUE(tombstones().empty());
  EXPECT_EQ(warnings.str(), "");
}

}  // namespace
}  // namespace kelvane::plugins_config
