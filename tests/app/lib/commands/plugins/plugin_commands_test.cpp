// The plugin, marketplace and capability commands through the real dispatcher, against a
// marketplace that is a real git repository (reached through a file:// address) in the case's own
// HOME and engine home, with the real git program.
#include "app/lib/commands/plugins/plugin_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lib/ipc/command_dispatcher.h"
#include "app/plugin_install/registry.h"
#include "engine/capabilities/plugins/capability_state.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/toolkit/json.h"
#include "tests/app/lib/commands/telemetry/recording_ui_events.h"
#include "tests/app/plugin_install/plugin_fixture.h"
#include "tests/support/ipc_calls.h"

namespace kelvane::plugin_commands {
namespace {

namespace stdfs = std::filesystem;
using plugin_install::testing::Repo;
using ::testing::ElementsAre;
using vintrel::json::Json;

using RecordingEvents = telemetry_commands::testing::RecordingUiEvents;
using telemetry_commands::testing::RecordedEvent;

// Builds the event expected from a plugin command. The marketplace is fixed because the tests act
// on plugins of "tools" only, and `ok` tells whether the command succeeded.
RecordedEvent plugin_event(std::string event, std::string plugin, bool ok) {
  return {std::move(event), {{"marketplace", "tools"}, {"ok", ok}, {"plugin", std::move(plugin)}}};
}

// Each test starts with the marketplace "tools" registered and nothing installed. Tests run
// commands with `call`, read plugin rows with `market_plugin`, and compare events with
// `events_->take()`, which empties the recorder so that each check covers only the steps since the
// last one.
class PluginCommandsTest : public plugin_install::testing::PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // setup would go on with repositories that may not exist.
    if (HasFatalFailure()) return;
    register_plugin_commands(handlers_, events_);
    // Must come before the market repository, because `manifest` puts the speller's address into
    // the marketplace file.
    speller_ = make_repo("speller", {{"s.txt", "spell"}});
    market_ = make_repo("market", {{".vintrel-plugin/marketplace.json", manifest("1.0.0")},
                                   {"plugins/writer/w.txt", "write"},
                                   {"plugins/a/a.txt", "a"},
                                   {"plugins/b/b.txt", "b"}});
    // Registered through the command itself, so each test also depends on this command working. A
    // failure here is fatal, and the test body is then skipped.
    const auto added = call("plugins_marketplace_add", {{"url", market_.url}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    EXPECT_EQ(added.value, Json(nullptr));
  }

  // "writer" is used in place and its card "draft" needs "speller", a plugin of its own
  // repository; "cyclic-a" and "cyclic-b" need each other; "broken" needs a plugin not offered.
  std::string manifest(std::string_view speller_version) const {
    Json plugins = Json::array();
    // "misc" names a domain that the manifest does not register, for the fallback label and its
    // event. It has no dependencies, so it is ready from the start.
    plugins.push_back({{"name", "writer"},
                       {"source", "./plugins/writer"},
                       {"version", "1.0.0"},
                       {"capabilities",
                        {{{"id", "draft"},
                          {"domain", "writing"},
                          {"display_zh", "起草"},
                          {"dependencies", {"speller"}}},
                         {{"id", "misc"}, {"domain", "unlisted"}}}}});
    // The source is an object with an address, not a path inside the marketplace, so installing
    // this plugin needs a clone of its own. It offers no capability, and others depend on it as a
    // whole plugin.
    plugins.push_back({{"name", "speller"},
                       {"source", {{"source", "url"}, {"url", speller_.url}}},
                       {"version", std::string(speller_version)}});
    plugins.push_back({{"name", "cyclic-a"},
                       {"source", "./plugins/a"},
                       {"capabilities", {{{"id", "spin"}, {"dependencies", {"cyclic-b"}}}}}});
    plugins.push_back({{"name", "cyclic-b"},
                       {"source", "./plugins/b"},
                       {"capabilities", {{{"id", "back"}, {"dependencies", {"cyclic-a"}}}}}});
    // Shares its folder with "cyclic-b", as only the manifest entry matters here. "missing-one" is
    // listed before the valid "speller", so a resolver that went ahead with what it could find
    // would be noticed.
    plugins.push_back(
        {{"name", "broken"},
         {"source", "./plugins/b"},
         {"capabilities", {{{"id", "needs"}, {"dependencies", {"missing-one", "speller"}}}}}});
    Json manifest = {{"name", "tools"},
                     {"domains", {{{"slug", "writing"}, {"display_zh", "写作"}}}},
                     {"plugins", std::move(plugins)}};
    return manifest.dump(2);
  }

  ipc::Answer call(std::string_view command, Json payload = Json::object()) {
    return ipc::testing::answer_of(context_, runtime_, command, std::move(payload));
  }

  // The market list's plugin named `name`.
  Json market_plugin(std::string_view name) {
    const auto listed = call("plugins_market_list");
    EXPECT_TRUE(listed.ok) << listed.value.dump();
    for (const Json& plugin : listed.value["plugins"]) {
      if (plugin["name"] == name) return plugin;
    }
    ADD_FAILURE() << "no plugin " << name << " in " << listed.value.dump();
    return Json();
  }

  Repo speller_;
  Repo market_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  ipc::HandlerRegistry handlers_;
  ipc::testing::FullManagedState managed_;
  ipc::testing::QueuedRuntime runtime_;
  // Built from the three members above it. Members are initialized in the order of declaration, so
  // this one has to stay after them.
  ipc::DispatchContext context_{handlers_, managed_, runtime_};
};

// One story told in order, where each step starts from the state the previous one left. The events
// are taken after each step, so a stray event shows up at the next check.
TEST_F(PluginCommandsTest, AddsACapabilityWithItsDependencyThenDisablesUpdatesAndUninstalls) {
  const auto listed = call("plugins_market_list");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  // The count of 5 is the number of plugins in the manifest, installed or not.
  EXPECT_EQ(listed.value["marketplaces"], Json::parse(R"([{"name": "tools", "source": ")" +
                                                      market_.url + R"(", "plugin_count": 5}])"));
  EXPECT_EQ(listed.value["git_hint"], Json(nullptr));
  const Json writer = market_plugin("writer");
  EXPECT_EQ(writer["installed"], false);
  // A plugin that is not installed already counts as enabled, so `enabled` alone does not tell
  // whether it is in use.
  EXPECT_EQ(writer["enabled"], true);
  EXPECT_EQ(writer["installed_version"], Json(nullptr));
  // The manifest gives no homepage. A plugin used in place gets the address of the marketplace,
  // and one with its own repository gets that repository's address.
  EXPECT_EQ(writer["homepage"], market_.url);
  EXPECT_EQ(market_plugin("speller")["homepage"], speller_.url);

  // Resolving only plans. The provider comes first and then what it needs, and both are still
  // pending. The `capability` of the second is null because the dependency names a plugin, not one
  // of its cards.
  const auto plan = call("capability_resolve", {{"id", "tools/writer/draft"}});
  ASSERT_TRUE(plan.ok) << plan.value.dump();
  EXPECT_EQ(plan.value, Json::parse(R"({
    "capability_id": "tools/writer/draft", "provider_marketplace": "tools",
    "provider_plugin": "writer",
    "dependencies": [
      {"kind": "provider", "marketplace": "tools", "plugin": "writer", "capability": "draft",
       "optional": false, "status": "pending_install"},
      {"kind": "capability", "marketplace": "tools", "plugin": "speller", "capability": null,
       "version": "1.0.0", "status": "pending_install"}],
    "errors": []})"));

  // Carries out the same plan: both plugins are installed, and the capability is recorded as added
  // once they are ready.
  const auto added = call("capability_add", {{"id", "tools/writer/draft"}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  EXPECT_EQ(added.value, Json::parse(R"({"phase": "ready",
    "succeeded": ["writer@tools", "speller@tools"], "failed": [], "added": true,
    "readiness": "ready"})"));
  const Json started = {{"capability", "tools/writer/draft"}, {"domain", "writing"}};
  EXPECT_THAT(events_->take(), ElementsAre(RecordedEvent{"capability_add_started", started},
                                           RecordedEvent{"capability_add_completed", started}));
  // Read from the engine's own file, not from the answer, to show that the addition was saved. The
  // hash is checked only for being present.
  const auto recorded = vintrel::plugins::load_installed_capabilities_file();
  ASSERT_TRUE(recorded) << recorded.error();
  const auto& entry = recorded->capabilities.at("tools/writer/draft");
  EXPECT_EQ(entry.provider_plugin, "writer");
  EXPECT_EQ(entry.resolved_plugin_version, "1.0.0");
  EXPECT_FALSE(entry.descriptor_hash.empty());

  const auto installed = call("plugins_installed");
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  // Two plugins from one added capability. The speller is listed first here although the add
  // reported the writer first.
  ASSERT_EQ(installed.value.size(), 2U);
  EXPECT_EQ(installed.value[0]["plugin"], "speller");
  EXPECT_EQ(installed.value[0]["version"], "1.0.0");
  // The writer runs from inside the marketplace's copy, while the speller gets a directory under
  // `installed`, as the update below shows.
  EXPECT_EQ(installed.value[1]["plugin_dir"], "marketplaces/tools/plugins/writer");

  // Switching the dependency off leaves the capability added but no longer ready.
  const auto disabled = call("plugins_set_enabled",
                             {{"plugin", "speller"}, {"marketplace", "tools"}, {"enabled", false}});
  ASSERT_TRUE(disabled.ok) << disabled.value.dump();
  EXPECT_EQ(disabled.value, Json(nullptr));
  EXPECT_THAT(events_->take(), ElementsAre(plugin_event("plugin_disable", "speller", true)));
  EXPECT_EQ(market_plugin("speller")["enabled"], false);
  const auto cards = call("capabilities_market_list");
  ASSERT_TRUE(cards.ok) << cards.value.dump();
  EXPECT_EQ(cards.value["capabilities"][0], Json::parse(R"({"id": "tools/writer/draft",
    "display_zh": "起草", "summary_zh": "", "example_prompt_zh": "", "domain": "writing",
    "domain_display": "写作", "domain_registered": true, "version": null, "added": true,
    "readiness": "dependency_unready"})"));
  // A domain missing from the manifest's list falls back to the label for "other", and the card is
  // still offered.
  EXPECT_EQ(cards.value["capabilities"][1]["domain_display"], "其他");
  EXPECT_EQ(cards.value["capabilities"][1]["domain_registered"], false);
  EXPECT_EQ(cards.value["capabilities"][1]["readiness"], "ready");
  // Two cards from the writer and one each from "cyclic-a", "cyclic-b" and "broken". Four of them
  // lack a registered domain, but they share two distinct slugs, so two events follow.
  EXPECT_EQ(cards.value["capabilities"].size(), 5U);
  // One event per missing slug: "unlisted", then the cards without a domain.
  EXPECT_THAT(
      events_->take(),
      ElementsAre(RecordedEvent{"capability_domain_unregistered",
                                {{"capability", "tools/writer/misc"}, {"domain", "unlisted"}}},
                  RecordedEvent{"capability_domain_unregistered",
                                {{"capability", "tools/cyclic-a/spin"}, {"domain", ""}}}));
  ASSERT_TRUE(call("plugins_set_enabled",
                   {{"plugin", "speller"}, {"marketplace", "tools"}, {"enabled", true}})
                  .ok);
  EXPECT_THAT(events_->take(), ElementsAre(plugin_event("plugin_enable", "speller", true)));

  // The marketplace offers a newer speller.
  market_.write(".vintrel-plugin/marketplace.json", manifest("1.1.0")).commit("speller 1.1.0");
  speller_.write("s.txt", "spell better").commit("better");
  std::ostringstream warnings;
  // The commits reach only the repositories. The local copy of the marketplace has to be refreshed
  // before the newer version can be seen, and calling the function directly records no event.
  ASSERT_TRUE(plugin_install::marketplace::update_marketplace("tools", warnings));
  EXPECT_EQ(market_plugin("speller")["update_available"], true);
  const auto updated = call("plugins_update", {{"plugin", "speller"}, {"marketplace", "tools"}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  // The new version is 1.1.0, the one the marketplace states, and the plugin stays enabled in the
  // same directory.
  EXPECT_EQ(updated.value, Json::parse(R"({"plugin": "speller", "marketplace": "tools",
    "plugin_dir": "installed/tools/speller", "enabled": true, "version": "1.1.0"})"));
  EXPECT_THAT(events_->take(), ElementsAre(plugin_event("plugin_update", "speller", true)));
  EXPECT_EQ(market_plugin("speller")["update_available"], false);

  // Uninstalling leaves a tombstone; a second uninstall fails and still records its event.
  const auto removed = call("plugins_uninstall", {{"plugin", "speller"}, {"marketplace", "tools"}});
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  EXPECT_EQ(removed.value, Json(nullptr));
  const auto again = call("plugins_uninstall", {{"plugin", "speller"}, {"marketplace", "tools"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "plugin `speller@tools` not installed");
  EXPECT_THAT(events_->take(), ElementsAre(plugin_event("plugin_uninstall", "speller", true),
                                           plugin_event("plugin_uninstall", "speller", false)));
  const auto state = vintrel::plugins::state::load_installed_plugins_file(
      *vintrel::plugins::installed_plugins_file_path());
  ASSERT_TRUE(state);
  // The removal is remembered under the plugin and marketplace name even though its directory is
  // gone.
  EXPECT_THAT(state->user_removed, ElementsAre("speller@tools"));
  EXPECT_FALSE(stdfs::exists(plugin_home() / "installed" / "tools" / "speller"));

  // Installing again clears the tombstone.
  const auto reinstalled =
      call("plugins_install", {{"plugin", "speller"}, {"marketplace", "tools"}});
  ASSERT_TRUE(reinstalled.ok) << reinstalled.value.dump();
  EXPECT_THAT(events_->take(), ElementsAre(plugin_event("plugin_install", "speller", true)));
  const auto cleared = vintrel::plugins::state::load_installed_plugins_file(
      *vintrel::plugins::installed_plugins_file_path());
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->user_removed.empty());

  // Answers whether there was something to remove: true the first time, false the second, and
  // neither is an error.
  const auto dropped = call("capability_remove", {{"id", "tools/writer/draft"}});
  ASSERT_TRUE(dropped.ok);
  EXPECT_EQ(dropped.value, true);
  EXPECT_EQ(call("capability_remove", {{"id", "tools/writer/draft"}}).value, false);
}

// Each id fails at a different point of resolution. Resolving and adding must give the same text,
// and the event carries a short reason code instead of the message.
TEST_F(PluginCommandsTest, RefusesCapabilitiesThatCannotBeResolved) {
  struct Case {
    std::string id;
    std::string text;
    std::string reason;
  };
  // In the first case "cyclic-a" needs "cyclic-b", which needs "cyclic-a" again, so the message
  // names the plugin where the loop closes. An absent provider and an absent dependency share one
  // code. The last id fails on its capital letter, before any marketplace is read.
  const std::vector<Case> cases = {
      {"tools/cyclic-a/spin", "检测到循环依赖：cyclic-a@tools", "dependency_cycle"},
      {"tools/broken/needs", "市场 tools 中不存在依赖的提供方插件 missing-one", "provider_missing"},
      {"tools/nobody/spin", "市场 tools 中不存在插件 nobody", "provider_missing"},
      {"tools/writer/nope", "插件 writer 中不存在能力 nope", "capability_not_found"},
      {"elsewhere/writer/draft", "市场 elsewhere 的索引不可读", "resolve_failed"},
      {"Tools/writer/draft", "能力 id 格式不合法：Tools/writer/draft", "resolve_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto resolved = call("capability_resolve", {{"id", c.id}});
    EXPECT_FALSE(resolved.ok);
    EXPECT_EQ(resolved.value, c.text);
    const auto added = call("capability_add", {{"id", c.id}});
    EXPECT_FALSE(added.ok);
    EXPECT_EQ(added.value, c.text);
    const auto events = events_->take();
    // Both events come from the add, one at its start and one for the failure. Resolving alone
    // records nothing.
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1].event, "capability_add_failed");
    EXPECT_EQ(events[1].payload["reason"], c.reason);
  }
  // Nothing was installed or recorded.
  EXPECT_EQ(call("plugins_installed").value, Json::array());
  const auto recorded = vintrel::plugins::load_installed_capabilities_file();
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->capabilities.empty());
}

// Here the plan resolves and the install itself fails halfway, unlike the refusals above.
TEST_F(PluginCommandsTest, AFailedDependencyLeavesTheCapabilityUnadded) {
  // The speller's repository is gone, so only the provider can be installed.
  stdfs::remove_all(speller_.bare);
  const auto added = call("capability_add", {{"id", "tools/writer/draft"}});
  // A partial failure is still an answer, not an error: the command succeeds and the phase tells
  // what happened.
  ASSERT_TRUE(added.ok) << added.value.dump();
  EXPECT_EQ(added.value["phase"], "partial_failed");
  // The writer stays installed although the capability was not added, so the provider is not
  // rolled back.
  EXPECT_EQ(added.value["succeeded"], Json::array({"writer@tools"}));
  ASSERT_EQ(added.value["failed"].size(), 1U);
  EXPECT_EQ(added.value["failed"][0]["plugin"], "speller");
  EXPECT_EQ(added.value["failed"][0]["reason_code"], "dependency_unready");
  EXPECT_THAT(added.value["failed"][0]["reason"].get<std::string>(),
              ::testing::StartsWith("安装失败：clone "));
  EXPECT_EQ(added.value["added"], false);
  EXPECT_EQ(added.value["readiness"], "dependency_unready");
  const auto events = events_->take();
  ASSERT_EQ(events.size(), 2U);
  // The event gives the same code as the answer's failed entry.
  EXPECT_EQ(events[1].payload["reason"], "dependency_unready");
  const auto recorded = vintrel::plugins::load_installed_capabilities_file();
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->capabilities.empty());
}

TEST_F(PluginCommandsTest, UpdatesEveryPluginWithANewerVersionAndRecordsEach) {
  ASSERT_TRUE(call("plugins_install", {{"plugin", "speller"}, {"marketplace", "tools"}}).ok);
  ASSERT_TRUE(call("plugins_install", {{"plugin", "writer"}, {"marketplace", "tools"}}).ok);
  // Drops the two install events so that the next check sees only what the update does.
  events_->take();
  // An argument the command does not know is ignored. With no newer version on offer, both lists
  // are empty and no event is recorded.
  const auto nothing = call("plugins_update_all", {{"ignored", 1}});
  ASSERT_TRUE(nothing.ok) << nothing.value.dump();
  EXPECT_EQ(nothing.value, Json::parse(R"({"updated": [], "failed": []})"));
  EXPECT_TRUE(events_->take().empty());

  // Only the version in the marketplace changes; the speller's repository has no new commit. The
  // stated version alone decides that there is an update, and the writer, still at 1.0.0, is left
  // out.
  market_.write(".vintrel-plugin/marketplace.json", manifest("2.0.0")).commit("speller 2");
  std::ostringstream warnings;
  ASSERT_TRUE(plugin_install::marketplace::update_marketplace("tools", warnings));
  const auto report = call("plugins_update_all");
  ASSERT_TRUE(report.ok) << report.value.dump();
  EXPECT_EQ(report.value, Json::parse(R"({"updated": ["speller@tools"], "failed": []})"));
  EXPECT_THAT(events_->take(), ElementsAre(plugin_event("plugin_update", "speller", true)));
}

// The same removal is tried before and after uninstalling, so the installed plugin is the only
// difference between refusal and success.
TEST_F(PluginCommandsTest, RemovesAMarketplaceOnlyWithoutInstalledPlugins) {
  ASSERT_TRUE(call("plugins_install", {{"plugin", "speller"}, {"marketplace", "tools"}}).ok);
  const auto refused = call("plugins_marketplace_remove", {{"name", "tools"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "marketplace `tools` has installed plugins; uninstall them first");
  // The refusal comes before any deletion, so the local copy is still complete enough to uninstall
  // from.
  EXPECT_TRUE(stdfs::exists(plugin_home() / "marketplaces" / "tools"));
  const auto unknown = call("plugins_marketplace_remove", {{"name", "other"}});
  EXPECT_EQ(unknown.value, "marketplace `other` not found");

  // The tombstone this leaves behind does not count as an installed plugin, and the removal goes
  // through.
  ASSERT_TRUE(call("plugins_uninstall", {{"plugin", "speller"}, {"marketplace", "tools"}}).ok);
  const auto removed = call("plugins_marketplace_remove", {{"name", "tools"}});
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  EXPECT_EQ(removed.value, Json(nullptr));
  EXPECT_FALSE(stdfs::exists(plugin_home() / "marketplaces" / "tools"));
  EXPECT_EQ(call("plugins_market_list").value["marketplaces"], Json::array());
}

TEST_F(PluginCommandsTest, ChecksTheGitProgram) {
  const auto found = call("plugins_git_check");
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.value["available"], true);
  // The version depends on the machine, so only its type is checked.
  EXPECT_TRUE(found.value["version"].is_string());
  EXPECT_EQ(found.value["download_url"], "https://git-scm.com/download/linux");
  // The second call must notice the change, so the result of the first may not be remembered. A
  // missing program is reported as an ordinary answer with a null version, not as a failed
  // command.
  without_git_program();
  EXPECT_EQ(call("plugins_git_check").value, Json::parse(R"({"available": false,
    "version": null, "supports_subdir": true,
    "download_url": "https://git-scm.com/download/linux"})"));
}

}  // namespace
}  // namespace kelvane::plugin_commands
