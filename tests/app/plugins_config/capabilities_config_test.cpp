// The capabilities settings operations: readiness, the market list over the built-in
// marketplaces, and the desktop install callbacks' verification, over real marketplaces (git
// repositories reached by file:// addresses) and the real state files.
#include "app/capabilities_config/capabilities_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/debug_config/debug_config.h"
#include "app/plugin_install/bootstrap.h"
#include "app/plugins_config/plugins_config.h"
#include "engine/capabilities/plugins/capability_state.h"
#include "engine/toolkit/json.h"
#include "tests/app/plugin_install/plugin_fixture.h"

namespace kelvane::capabilities_config {
namespace {

namespace stdfs = std::filesystem;
namespace vp = vintrel::plugins;
using plugin_install::testing::Repo;
using R = vp::CapabilityReadiness;
using vintrel::json::Json;

// The rows are ordered so that each verdict also shows its rank: the capability's own switch is
// looked at before the provider, the provider before the dependencies. The first row breaks two
// conditions at once, a switched-off entry and an absent provider, and still yields SelfDisabled.
TEST(CapabilityReadinessOf, TheFirstUnmetConditionDecides) {
  struct Case {
    std::string name;
    // With none, the loop passes a null entry. The "provider disabled" row uses this to show that
    // a capability nobody added is still judged by its provider's state.
    std::optional<bool> entry_enabled;  // none: not added
    plugins::PluginStates states;
    std::vector<std::string> dependencies;
    R readiness;
  };
  const plugins::PluginState on{.installed = true, .enabled = true};
  const plugins::PluginState off{.installed = true, .enabled = false};
  const std::vector<Case> cases = {
      {"switched off, provider missing", false, {}, {}, R::SelfDisabled},
      {"provider missing", true, {}, {}, R::ProviderMissing},
      {"provider disabled", std::nullopt, {{"p@m", off}}, {}, R::ProviderDisabled},
      {"no dependencies", true, {{"p@m", on}}, {}, R::Ready},
      // The marketplace "m" has no manifest here, so its dependencies cannot be resolved.
      {"dependencies unresolved", true, {{"p@m", on}, {"q@m", on}}, {"q"}, R::DependencyUnready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vp::CapabilityDiscovery card;
    card.id = "c";
    card.dependencies = c.dependencies;
    vp::InstalledCapabilityEntry entry;
    entry.enabled = c.entry_enabled.value_or(true);
    // The entry is a loop local and its address is passed only when the row has a switch value, so
    // the value_or(true) above merely fills an entry that is then not handed over.
    EXPECT_EQ(readiness_of("m", "p", card, c.entry_enabled ? &entry : nullptr, c.states),
              c.readiness);
  }
}

// One call of the market list's event callback, kept in the order in which the calls arrive.
struct Event {
  std::string name;
  Json payload;
};

// Two synchronised marketplaces offer the same plugins and capabilities and differ only in name,
// so any difference between them in a listing comes from their position in builtin_, not from
// their content.
class CapabilitiesConfig : public plugin_install::testing::PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function only. Without this check the
    // repositories would be built on a half-prepared fixture.
    if (HasFatalFailure()) return;
    // Git does not track empty folders, so tools/t.txt is what makes the "./tools" source exist in
    // the clone.
    main_ = make_repo(
        "main", {{".vintrel-plugin/marketplace.json", manifest("main")}, {"tools/t.txt", "t"}});
    second_ = make_repo(
        "second", {{".vintrel-plugin/marketplace.json", manifest("second")}, {"tools/t.txt", "t"}});
    builtin_ = {main_.url, second_.url};
    std::ostringstream warnings;
    ASSERT_TRUE(plugins_config::marketplace_sync(builtin_, warnings)) << warnings.str();
  }

  // "review" depends on the plugin "helper" while "lint" depends on nothing, so adding lint
  // involves one plugin and adding review involves two. "helper" shares the folder of "tools" and
  // declares neither a version nor capabilities.
  static std::string manifest(const std::string& name) {
    return R"({"name": ")" + name + R"(", "domains": [{"slug": "code", "display_zh": "编程"}],
      "plugins": [
        {"name": "tools", "source": "./tools", "version": "2.0.0", "capabilities": [
          {"id": "review", "domain": "code", "dependencies": ["helper"]},
          {"id": "lint", "domain": "code"}]},
        {"name": "helper", "source": "./tools"}]})";
  }

  // The function returns a value, so it cannot use the ASSERT macros, which need a void function.
  // It therefore records the failure with EXPECT and guards the loop itself, giving an empty list
  // on error.
  std::vector<std::string> listed_ids() {
    const auto listed = capabilities_market_list(
        [this](const std::string& name, const Json& payload) {
          // Events pile up over all the calls within one test, so a later check on events_ covers
          // every listing made before it.
          events_.push_back({name, payload});
        },
        builtin_);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    if (listed) {
      for (const CapabilityMarketItem& item : listed->capabilities) ids.push_back(item.id);
    }
    return ids;
  }

  Repo main_;
  Repo second_;
  // The order matters: main comes first and is always listed, while the cards of the second are
  // held back until they are added or the debug switch is on.
  plugin_install::BuiltinMarketplaces builtin_;
  std::vector<Event> events_;
};

TEST_F(CapabilitiesConfig, TheSecondBuiltInMarketplaceShowsOnlyAddedCapabilities) {
  EXPECT_THAT(listed_ids(), ::testing::ElementsAre("main/tools/review", "main/tools/lint"));
  // Adding starts with no plugin installed by the test. Since lint has no dependencies, its
  // provider alone decides whether the result is Ready.
  const auto added = capability_add("second/tools/lint", nullptr);
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(added->added);
  EXPECT_EQ(added->readiness, R::Ready);
  EXPECT_THAT(listed_ids(),
              ::testing::ElementsAre("main/tools/review", "main/tools/lint", "second/tools/lint"));
  EXPECT_TRUE(events_.empty());
  // The debug switch shows every card of the second marketplace.
  std::filesystem::create_directories(debug_config::path().parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next listing reads it.
  std::ofstream(debug_config::path()) << R"({"vintrel_market_enabled": true})";
  EXPECT_THAT(listed_ids(), ::testing::ElementsAre("main/tools/review", "main/tools/lint",
                                                   "second/tools/review", "second/tools/lint"));
  stdfs::remove(debug_config::path());

  // Readiness of the added capability follows its provider, and its own switch comes first.
  EXPECT_EQ(capability_readiness("second/tools/lint").value(), R::Ready);
  // A capability that was never added is a successful answer holding no readiness, not an error.
  // That is why value() is taken first and its content compared with nullopt.
  EXPECT_EQ(capability_readiness("main/tools/lint").value(), std::nullopt);
  ASSERT_TRUE(plugins_config::set_enabled("tools", "second", false));
  EXPECT_EQ(capability_readiness("second/tools/lint").value(), R::ProviderDisabled);
  auto file = vp::load_installed_capabilities_file();
  ASSERT_TRUE(file);
  // The provider is still disabled here, so SelfDisabled below proves the precedence on real state
  // files. at() throws on an unknown key, which means the earlier add must have written this
  // entry.
  file->capabilities.at("second/tools/lint").enabled = false;
  ASSERT_TRUE(vp::save_installed_capabilities_file(*file));
  EXPECT_EQ(capability_readiness("second/tools/lint").value(), R::SelfDisabled);
}

TEST_F(CapabilitiesConfig, AnInstalledProviderIsOnlyVerified) {
  ASSERT_TRUE(plugins_config::install("tools", "main"));
  ASSERT_TRUE(plugins_config::install("helper", "main"));
  const auto added = capability_add("main/tools/review", nullptr);
  ASSERT_TRUE(added) << added.error();
  // The whole object is compared, so the order of "succeeded" counts too: the provider comes
  // first, then its dependency.
  EXPECT_EQ(to_json(*added), Json::parse(R"({"phase": "ready",
    "succeeded": ["tools@main", "helper@main"], "failed": [], "added": true,
    "readiness": "ready"})"));
  const auto file = vp::load_installed_capabilities_file();
  ASSERT_TRUE(file);
  // The version recorded with the capability is the one the manifest declares for the providing
  // plugin, "tools".
  EXPECT_EQ(file->capabilities.at("main/tools/review").resolved_plugin_version, "2.0.0");
}

// The steps walk through the three things verification looks at: an install record, the enabled
// switch, and the plugin folder on disk. Each is broken while the ones named before it hold, so
// each message can be traced to one cause.
TEST_F(CapabilitiesConfig, VerificationNamesWhatIsMissing) {
  DesktopInstallCallbacks callbacks;
  EXPECT_EQ(callbacks.verify_plugin("tools", "main").error(), "插件 tools@main 未在安装记录中");
  ASSERT_TRUE(callbacks.install_plugin("tools", "main"));
  EXPECT_TRUE(callbacks.verify_plugin("tools", "main"));
  ASSERT_TRUE(plugins_config::set_enabled("tools", "main", false));
  EXPECT_EQ(callbacks.verify_plugin("tools", "main").error(), "插件 tools@main 未启用");
  ASSERT_TRUE(callbacks.enable_plugin("tools", "main"));
  EXPECT_TRUE(callbacks.verify_plugin("tools", "main"));
  // Only the folder goes; the record stays and is still enabled. The message gives the path
  // relative to the plugin home, not the absolute one.
  stdfs::remove_all(plugin_home() / "marketplaces" / "main" / "tools");
  EXPECT_EQ(callbacks.verify_plugin("tools", "main").error(),
            "插件目录不存在：marketplaces/main/tools");
}

TEST_F(CapabilitiesConfig, RemovingANeverAddedCapabilityAnswersFalseAndWritesTheFile) {
  const auto removed = capability_remove("main/tools/lint");
  ASSERT_TRUE(removed) << removed.error();
  // The Result and the bool inside it say different things: the call succeeded, and the answer is
  // that there was nothing to remove.
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(stdfs::exists(*vp::installed_capabilities_path()));
}

}  // namespace
}  // namespace kelvane::capabilities_config
