// The plugin bootstrap of every launch, with built-in marketplaces that are real local
// repositories: the first run, later runs that bring new system plugins but respect what the user
// removed, a first run that reaches nothing, the marker, and a machine without a git program.
#include "app/plugin_install/bootstrap.h"

#include <gtest/gtest.h>

#include "app/plugin_install/registry.h"
#include "engine/capabilities/plugins/state.h"
#include "tests/app/plugin_install/plugin_fixture.h"

namespace kelvane::plugin_install {
namespace {

namespace stdfs = std::filesystem;
using testing::PluginFixture;
using testing::Repo;

// The extra text is spliced in straight after the sys2 entry, so it must be empty or begin with a
// comma. Plugin plain has no tier, which lets the tests show that installation picks out the
// system plugins and leaves the others alone.
std::string default_manifest(std::string_view extra = {}) {
  return R"({"name": "Default", "plugins": [
    {"name": "sys1", "source": "./sys1", "tier": "system"},
    {"name": "plain", "source": "./plain"},
    {"name": "sys2", "source": "./sys2", "tier": "system"})" +
         std::string(extra) + "]}";
}

// Sets up two built-in marketplaces. The first is registered as `Default`, the name in its
// manifest, not as `default`, the name of its repository. The order in builtin is the order in
// which the expected output reports them.
class Bootstrap : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone; without this check the
    // repositories would be made on a half-prepared fixture.
    if (HasFatalFailure()) return;
    main_market = make_repo("default", {{".vintrel-plugin/marketplace.json", default_manifest()},
                                        {"sys1/README.md", "sys1"},
                                        {"plain/README.md", "plain"},
                                        {"sys2/README.md", "sys2"}});
    // This repository has no manifest, yet it registers under its own name, `second`, and its
    // report lists no installed plugin.
    second = make_repo("second", {{"README.md", "one plugin"}});
    builtin = {main_market.url, second.url};
  }

  // A registry that can't be read becomes a single entry holding the error, so the comparison in
  // the test fails and prints the reason.
  std::vector<std::string> installed_names() {
    std::vector<std::string> names;
    const auto listed = installer::list_installed(std::nullopt);
    if (!listed) return {"unreadable: " + listed.error().message()};
    for (const InstalledPluginInfo& plugin : *listed) {
      names.push_back(plugin.name + "@" + plugin.marketplace);
    }
    return names;
  }

  std::string run() {
    // The stream is reused between runs; clearing it makes the result hold the text of this run
    // alone.
    out.str("");
    run_plugin_bootstrap(builtin, out);
    return out.str();
  }

  Repo main_market;
  Repo second;
  BuiltinMarketplaces builtin;
};

TEST_F(Bootstrap, TheFirstRunRegistersTheBuiltinsAndInstallsTheSystemPlugins) {
  EXPECT_EQ(run(), "✓ Auto-installed plugin marketplace `Default` (commit " +
                       main_market.head().substr(0, 7) +
                       ").\n"
                       "  ✓ Installed plugin `sys1@Default` from marketplace `Default`.\n"
                       "  ✓ Installed plugin `sys2@Default` from marketplace `Default`.\n"
                       "✓ Auto-installed plugin marketplace `second` (commit " +
                       second.head().substr(0, 7) + ").\n");
  EXPECT_EQ(installed_names(), (std::vector<std::string>{"sys1@Default", "sys2@Default"}));
  EXPECT_TRUE(stdfs::is_regular_file(engine_home() / ".plugin_bootstrap_v2"));
  // The marker is an empty file: its presence carries the information, not its content.
  EXPECT_EQ(stdfs::file_size(engine_home() / ".plugin_bootstrap_v2"), 0U);

  // A later launch only updates; nothing changed, so nothing is said.
  EXPECT_EQ(run(), "");
}

TEST_F(Bootstrap, LaterRunsBringNewSystemPluginsButNotRemovedOnes) {
  run();
  ASSERT_TRUE(installer::uninstall("sys1", "Default"));
  const auto file = plugin_home() / "installed_plugins.json";
  auto state = vintrel::plugins::state::load_installed_plugins_file(file);
  // Uninstalling alone leaves a system plugin a candidate, as the last test shows with sys2. The
  // entry here, in the form plugin@marketplace, is what keeps sys1 from coming back.
  state->user_removed.insert("sys1@Default");
  ASSERT_TRUE(vintrel::plugins::state::save_installed_plugins_file(file, *state));

  // Taken before the new commit, because the update line names both the old and the new commit.
  const std::string old_head = main_market.head();
  main_market
      .write(".vintrel-plugin/marketplace.json",
             default_manifest(R"(, {"name": "sys3", "source": "./sys3", "tier": "system"})"))
      .write("sys3/README.md", "sys3")
      .commit("sys3");
  // The unchanged marketplace `second` gets no line, and sys1 isn't installed again although its
  // manifest entry is still there.
  EXPECT_EQ(run(), "✓ Updated marketplace `Default` (" + old_head.substr(0, 7) + " → " +
                       main_market.head().substr(0, 7) +
                       ").\n"
                       "  ✓ Installed plugin `sys3@Default` from marketplace `Default`.\n");
  EXPECT_EQ(installed_names(), (std::vector<std::string>{"sys2@Default", "sys3@Default"}));

  // Deleting the marker repeats the first run, which finds both registered by address.
  stdfs::remove(engine_home() / ".plugin_bootstrap_v2");
  // Silence means that nothing was registered twice and that sys1 stays away even in a repeated
  // first run.
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(stdfs::exists(engine_home() / ".plugin_bootstrap_v2"));
}

TEST_F(Bootstrap, AFirstRunThatReachesNothingIsTriedAgain) {
  // File addresses of folders that don't exist make the clone fail without any network.
  const std::string missing1 = "file://" + (root() / "missing1").string();
  const std::string missing2 = "file://" + (root() / "missing2").string();
  builtin = {missing1, missing2};
  const std::string said = run();
  for (const std::string& address : {missing1, missing2}) {
    SCOPED_TRACE(address);
    // Git's own wording stands between start and end and can differ from machine to machine, so
    // the test matches the two fixed parts and looks for end from the place where start was found.
    const std::string start = "⚠ auto-install of marketplace `" + address + "` failed: clone " +
                              address + ": git clone failed: ";
    const std::string end =
        ". Run `/plugin marketplace add " + address + "` manually when ready.\n";
    const auto at = said.find(start);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NE(said.find(end, at), std::string::npos) << said;
  }
  EXPECT_FALSE(stdfs::exists(engine_home() / ".plugin_bootstrap_v2"));

  // One reachable marketplace out of two is enough to write the marker. That this run registers
  // `Default` at all shows that the failed run before it still left a first run to do.
  builtin = {main_market.url, missing2};
  EXPECT_NE(run().find("✓ Auto-installed plugin marketplace `Default`"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(engine_home() / ".plugin_bootstrap_v2"));
}

TEST_F(Bootstrap, AMarkerFolderCountsAsPresent) {
  stdfs::create_directories(engine_home() / ".plugin_bootstrap_v2");
  EXPECT_EQ(run(), "");
  // With the marker present the built-ins aren't registered, so the list stays empty and there is
  // nothing to update or report.
  EXPECT_EQ(marketplace::list_marketplaces()->size(), 0U);
}

TEST_F(Bootstrap, WithoutAGitProgramItSaysSoAndUsesTheEmbeddedGit) {
  without_git_program();
  const std::string said = run();
  EXPECT_TRUE(said.starts_with("ℹ git not found on this machine; plugin marketplace operations "
                               "will use the embedded git backend (libgit2).\n"
                               "✓ Auto-installed plugin marketplace `Default`"))
      << said;
  // The same plugins in the same order as with the git program: the backend changes the notice,
  // not the outcome.
  EXPECT_EQ(installed_names(), (std::vector<std::string>{"sys1@Default", "sys2@Default"}));
}

TEST_F(Bootstrap, CandidatesAndTheirEventsFollowTheRecordedOrder) {
  run();
  ASSERT_TRUE(installer::uninstall("sys2", "Default"));
  // Of the four names, sys1 is still installed, plain isn't a system plugin and other isn't in the
  // manifest, which leaves sys2.
  EXPECT_EQ(bootstrap::auto_install_candidates("Default", {"sys2", "plain", "sys1", "other"}),
            std::vector<std::string>{"sys2"});
  std::vector<PluginJobEvent> events;
  // An unknown name becomes a failure event and doesn't end the batch; events follow the order of
  // the names, so sys2 comes first and ghost second.
  bootstrap::install_candidates(events, "Default", {"sys2", "ghost"}, out);
  ASSERT_EQ(events.size(), 2U);
  // ASSERT rather than EXPECT, since std::get on the wrong alternative would throw.
  ASSERT_TRUE(std::holds_alternative<PluginInstalled>(events[0]));
  EXPECT_EQ(std::get<PluginInstalled>(events[0]).info.name, "sys2");
  ASSERT_TRUE(std::holds_alternative<PluginJobFailed>(events[1]));
  EXPECT_EQ(std::get<PluginJobFailed>(events[1]).kind, "auto-install-plugin");
  EXPECT_EQ(std::get<PluginJobFailed>(events[1]).message,
            "auto-install of plugin `ghost@Default` failed: plugin `ghost` not found in "
            "marketplace `Default`");
}

}  // namespace
}  // namespace kelvane::plugin_install
