// The expert, capability anchor and agent stop commands through the real dispatcher, with the
// fixture plugin "studio" installed and its capability added by the real capability market in
// the case's own HOME: what the setters store and record, when they take the agent down, and what
// the anchor status makes of the capability installed now.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/capabilities_config/capabilities_config.h"
#include "app/kernel_host/plugins/capability_anchor.h"
#include "app/plugin_install/installer.h"
#include "app/session_store/database.h"
#include "app/sessions/persona_message.h"
#include "engine/capabilities/plugins/capability_state.h"
#include "tests/app/kernel_host/plugins/plugin_market.h"
#include "tests/app/lib/commands/sessions/session_commands_fixture.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::session_commands {
namespace {

namespace fs = std::filesystem;
namespace vp = vintrel::plugins;
using plugins::testing::PluginMarket;
using ::testing::ElementsAre;
using testing::RecordedEvent;
using vintrel::json::Json;

// Two marketplaces, "main" and "alt", each offer a plugin named "studio", so the two capability
// ids below differ only in their first part. The tests create a session, change its expert or
// anchor through a command, and then compare three views of the result: the command's answer, the
// row in the store, and the recorded events. Taking the events also empties the recorder, so each
// take covers just what happened since the last one. Asking for the anchor status can itself
// record an event, which makes the number and order of status calls part of what is tested.
constexpr std::string_view kDesign = "main/studio/design";
constexpr std::string_view kAltDesign = "alt/studio/design";

class AnchorCommandsTest : public testing::SessionCommandHandlersTest {
 protected:
  // The base set-up runs first, then both capabilities are added, since anchoring to one that was
  // not added is refused. Requiring added->added to be true also shows that the case's HOME did
  // not hold the capability before.
  void SetUp() override {
    SessionCommandHandlersTest::SetUp();
    for (const std::string_view id : {kDesign, kAltDesign}) {
      auto added = capabilities_config::capability_add(id, nullptr);
      ASSERT_TRUE(added) << added.error();
      ASSERT_TRUE(added->added);
    }
  }

  // The initialisers of market_ and alt_ call this while the fixture is still being constructed,
  // so it may use base class members such as home_ but none declared in this class.
  fs::path plugin_home() const { return home_.path() / ".config" / "kelvane" / "plugins"; }

  // No capabilityId is passed, so the session starts without an anchor and its creation records no
  // anchor event.
  std::string new_session(const fs::path& dir) {
    return ok("session_create_project",
              Json{{"workingDir", dir.string()}, {"permissionMode", "plan"}})["id"]
        .get<std::string>();
  }
  Json status(const fs::path& dir, std::string_view id) {
    return ok("capability_anchor_status", Json{{"workingDir", dir.string()}, {"sessionId", id}});
  }
  // Returns the bare answer value whether the command succeeded or not: an object for the changed
  // session, a string with the error text for a refusal. Callers that need success therefore check
  // is_object().
  Json set_anchor(const fs::path& dir, std::string_view id, std::string_view capability) {
    return call("session_set_capability_anchor",
                Json{{"workingDir", dir.string()}, {"sessionId", id}, {"capabilityId", capability}})
        .value;
  }
  // Rewrites the manifest of the "main" copy alone, so the capability from "alt" keeps its first
  // version and hash and can serve as an unchanged reference.
  void write_provider_manifest(std::string_view version, std::string_view example) const {
    market_.write("studio/.vintrel-plugin/plugin.json",
                  plugins::testing::studio_plugin_manifest(version, example));
  }

  // Both markets are built with the fixture, before SetUp runs, so the plugin files are in place
  // when SetUp adds the capabilities.
  PluginMarket market_{plugin_home(), "main", plugins::testing::studio_files("main")};
  PluginMarket alt_{plugin_home(), "alt", plugins::testing::studio_files("alt")};
};

TEST_F(AnchorCommandsTest, TheInstalledPluginsExpertsAreListedAndChosenByExactId) {
  const Json experts = ok("experts_list", Json::object());
  ASSERT_EQ(experts.size(), 4U);  // "studio" of both marketplaces, user scope
  // Comparing the dumped text pins the order of the keys as well as their names and values. The id
  // holds the plugin and the expert but not the marketplace.
  EXPECT_EQ(experts[0].dump(),
            R"({"id":"studio/reviewer","plugin_name":"studio","name":"Page reviewer",)"
            R"("description":"Reviews pages","body":"You review pages."})");

  const fs::path dir = folder("app");
  const std::string id = new_session(dir);
  const Json args{{"workingDir", dir.string()}, {"sessionId", id}};
  Json with_expert = args;
  with_expert["expertId"] = "studio/reviewer";
  EXPECT_EQ(ok("session_set_expert", with_expert)["expert"], "studio/reviewer");
  // An empty id is looked up like any other and refused; it does not clear the expert. The other
  // two show that letter case counts and that the plugin part is required.
  for (const std::string_view given : {"", "studio/Reviewer", "reviewer"}) {
    SCOPED_TRACE(std::string(given));
    Json unknown = args;
    unknown["expertId"] = given;
    EXPECT_EQ(failed("session_set_expert", unknown), "所选专家不存在或所在插件已卸载");
  }
  // Leaving expertId out clears the choice, just as the explicit null does further down. Another
  // expert is chosen in between so that the null has something to clear.
  EXPECT_EQ(ok("session_set_expert", args)["expert"], nullptr);
  with_expert["expertId"] = "studio/solo";
  ASSERT_TRUE(ok("session_set_expert", with_expert).is_object());
  Json cleared = args;
  cleared["expertId"] = nullptr;
  EXPECT_EQ(ok("session_set_expert", cleared)["expert"], nullptr);
  // A plugin switched off takes its experts with it.
  ASSERT_TRUE(plugin_install::installer::set_enabled("studio", "main", false));
  // Both copies have to be off before the list can be empty, because each marketplace's "studio"
  // contributes experts.
  ASSERT_TRUE(plugin_install::installer::set_enabled("studio", "alt", false));
  EXPECT_EQ(ok("experts_list", Json::object()), Json::array());
  with_expert["expertId"] = "studio/reviewer";
  EXPECT_EQ(failed("session_set_expert", with_expert), "所选专家不存在或所在插件已卸载");
  // The locale holds until the end of the scope, so this comes after the assertions on the Chinese
  // text. The same refusal is then worded for the locale in force when the command runs.
  const kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  EXPECT_EQ(failed("session_set_expert", with_expert),
            "The chosen expert does not exist or its plugin has been removed");
}

TEST_F(AnchorCommandsTest, AnchoringRecordsSetSwitchAndClearOnceEach) {
  const fs::path dir = folder("app");
  const Json created = ok("session_create_project", Json{{"workingDir", dir.string()},
                                                         {"permissionMode", "plan"},
                                                         {"capabilityId", kDesign},
                                                         {"anchorSource", "market"}});
  const std::string id = created["id"].get<std::string>();
  EXPECT_EQ(created["anchor_capability_id"], kDesign);
  EXPECT_EQ(created["anchor_plugin_version"], "1.0.0");
  // Just the length is fixed here; whether the hash follows the descriptor is left to the drift
  // test.
  EXPECT_EQ(created["anchor_descriptor_hash"].get<std::string>().size(), 32U);
  EXPECT_THAT(events_->take(),
              ElementsAre(RecordedEvent{
                  "capability_anchor_set",
                  Json{{"capability", kDesign}, {"domain", "design"}, {"source", "market"}}}));

  // The same id again is stored afresh and records nothing.
  EXPECT_EQ(set_anchor(dir, id, kDesign)["anchor_capability_id"], kDesign);
  EXPECT_TRUE(events_->take().empty());
  EXPECT_EQ(set_anchor(dir, id, kAltDesign)["anchor_capability_id"], kAltDesign);
  // A switch reports the previous capability under "from" and has no "source", unlike the event
  // for a first anchor.
  EXPECT_THAT(events_->take(),
              ElementsAre(RecordedEvent{
                  "capability_anchor_switched",
                  Json{{"capability", kAltDesign}, {"domain", "design"}, {"from", kDesign}}}));
  const Json clear_args{{"workingDir", dir.string()}, {"sessionId", id}};
  const Json cleared = ok("session_clear_capability_anchor", clear_args);
  EXPECT_EQ(cleared["anchor_capability_id"], nullptr);
  EXPECT_EQ(cleared["anchor_descriptor_hash"], nullptr);
  // Clearing a session that has no anchor succeeds too. The single event expected next shows that
  // the second clear recorded nothing, and that the event names the capability that was removed.
  EXPECT_EQ(ok("session_clear_capability_anchor", clear_args)["anchor_capability_id"], nullptr);
  EXPECT_THAT(events_->take(), ElementsAre(RecordedEvent{"capability_anchor_cleared",
                                                         Json{{"capability", kAltDesign}}}));
  EXPECT_EQ(status(dir, id),
            (Json{{"kind", "none"}, {"display_zh", nullptr}, {"current_version", nullptr}}));

  // A capability that cannot be used is refused with its code and stores nothing.
  const Json refused = set_anchor(dir, id, "main/studio/other");
  EXPECT_EQ(refused, "[capability_not_found] 该能力尚未添加，请先在能力市场添加");
  // The anchor was cleared just before, so an empty field proves that the refused id was not
  // written.
  EXPECT_EQ(store_->load(dir.string(), id)->anchor_capability_id, std::nullopt);
  EXPECT_TRUE(events_->take().empty());
  // The capability is a usable one, which leaves the unknown session as the reason for the
  // refusal.
  EXPECT_EQ(failed("session_set_capability_anchor", Json{{"workingDir", dir.string()},
                                                         {"sessionId", "nobody"},
                                                         {"capabilityId", kDesign}}),
            "会话不存在");
}

TEST_F(AnchorCommandsTest, TheAnchorSurvivesARestartAndShapesThePersona) {
  const fs::path dir = folder("app");
  const std::string id = new_session(dir);
  ASSERT_TRUE(set_anchor(dir, id, kDesign).is_object());
  // A new store over the same database, as after a restart of the application.
  const sessions::SessionService reopened(session_store::session_db_path().value(), clock_);
  // Loading through the second service shows that the anchor comes from the database and not from
  // anything store_ keeps in memory.
  const auto meta = reopened.load(dir.string(), id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->anchor_capability_id, kDesign);
  EXPECT_EQ(status(dir, id),
            (Json{{"kind", "ready"}, {"display_zh", "设计助手"}, {"current_version", "1.0.0"}}));
  const plugins::InstalledCapabilityAnchors anchors(capabilities_config::capability_readiness);
  const plugins::InstalledPluginExperts experts;
  // The row carries just its kind and the anchor id, so the texts found below must be resolved
  // from the installed plugin and not from the stored session.
  session_store::SessionRow row;
  row.kind = "project";
  row.anchor_capability_id = meta->anchor_capability_id;
  const std::string persona = sessions::session_persona(row, "GLM-5.2", anchors, experts);
  EXPECT_NE(persona.find("设计助手"), std::string::npos);
  EXPECT_NE(persona.find("layout"), std::string::npos);
  EXPECT_NE(persona.find("You are a careful designer."), std::string::npos);
}

TEST_F(AnchorCommandsTest, TheStatusComparesTheStoredAnchorWithTheCapabilityInstalledNow) {
  const fs::path dir = folder("app");
  const std::string id = new_session(dir);
  ASSERT_TRUE(set_anchor(dir, id, kDesign).is_object());
  // Every call runs the status command, which may record a drift notice, so adding or removing a
  // call can change the event counts below.
  const auto kind = [&] {
    return status(dir, id)["kind"].get<std::string>();
  };
  EXPECT_EQ(kind(), "ready");
  // Taking this event here leaves nothing but drift notices for the next take.
  ASSERT_EQ(events_->take().size(), 1U);  // the anchor's "capability_anchor_set"

  // The version moves while the descriptor hash still matches the stored one, which gives
  // "drift_version".
  write_provider_manifest("1.1.0", "做一个落地页");
  EXPECT_EQ(
      status(dir, id),
      (Json{{"kind", "drift_version"}, {"display_zh", "设计助手"}, {"current_version", "1.1.0"}}));
  // A different example changes the descriptor hash. A differing hash outranks a differing
  // version, so the answer is "drift_hash" although both have changed.
  write_provider_manifest("1.2.0", "做一个博客");
  EXPECT_EQ(kind(), "drift_hash");
  EXPECT_EQ(kind(), "drift_hash");
  // One drift notice per session and current hash, however often the status is asked.
  std::vector<RecordedEvent> drifts = events_->take();
  // Three status calls saw a drift, one at 1.1.0 and two at 1.2.0, yet there are two notices: the
  // repeated call met a hash already reported for this session. The version drift is reported as
  // well.
  ASSERT_EQ(drifts.size(), 2U);
  EXPECT_EQ(drifts[0].event, "capability_anchor_drift_notified");
  EXPECT_EQ(drifts[0].payload["session_id"], id);
  EXPECT_EQ(drifts[0].payload["capability"], kDesign);
  EXPECT_NE(drifts[0].payload["descriptor_hash"], drifts[1].payload["descriptor_hash"]);
  // The status only reports: the stored anchor is as it was.
  EXPECT_EQ(store_->load(dir.string(), id)->anchor_plugin_version, "1.0.0");

  ASSERT_TRUE(plugin_install::installer::set_enabled("studio", "main", false));
  EXPECT_EQ(status(dir, id),
            (Json{{"kind", "unavailable"}, {"display_zh", nullptr}, {"current_version", nullptr}}));
  // The plugin is switched on again first, so that "removed" can come only from the missing
  // capability entry and not from the disabled plugin, which gives "unavailable".
  ASSERT_TRUE(plugin_install::installer::set_enabled("studio", "main", true));
  ASSERT_TRUE(vp::remove_capability_entry(kDesign));
  EXPECT_EQ(kind(), "removed");

  // Whatever the store holds is compared as it is.
  struct Case {
    std::string name;
    session_store::AnchorTriple stored;
    std::string kind;
  };
  // These triples go straight into the store, past the checks of the setter command. "Alt" does
  // not match the added "alt", so it counts as removed. In the last case both version and hash
  // differ, and the hash decides.
  const std::vector<Case> cases = {
      {"an upper-case letter", {"Alt/studio/design", "1.0.0", "x"}, "removed"},
      {"another hash", {std::string(kAltDesign), "1.0.0", "x"}, "drift_hash"},
      {"another version", {std::string(kAltDesign), "0.9.0", ""}, "drift_hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->set_capability_anchor(id, c.stored));
    EXPECT_EQ(kind(), c.kind);
  }
}

TEST_F(AnchorCommandsTest, SettersEndAnIdleAgentAndLeaveABusyOne) {
  const fs::path dir = folder("app");
  const std::string id = new_session(dir);
  // The returned handle stays readable after the agent is gone, which is how the test sees that it
  // was dropped.
  auto idle = install_agent(id, dir);
  ASSERT_TRUE(set_anchor(dir, id, kDesign).is_object());
  EXPECT_TRUE(idle->dropped);
  EXPECT_FALSE(agents_->has_running_session(id));

  auto busy = install_agent(id, dir);
  // The lease marks a turn as running and is held for the rest of the test, so the agent is still
  // busy when the anchor is cleared and when the stop arrives.
  const auto lease = agents_->mark_turn_in_flight(id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(ok("agent_is_turn_running", Json{{"sessionId", id}}), true);
  const Json clear_args{{"workingDir", dir.string()}, {"sessionId", id}};
  // The clear itself goes through while a turn is running; only ending the agent is skipped.
  EXPECT_EQ(ok("session_clear_capability_anchor", clear_args)["anchor_capability_id"], nullptr);
  EXPECT_FALSE(busy->dropped);
  EXPECT_TRUE(agents_->has_running_session(id));

  // Stopping ends the whole agent, busy or not; a session without one answers null as well.
  EXPECT_EQ(ok("agent_stop", Json{{"sessionId", id}}), nullptr);
  EXPECT_TRUE(busy->dropped);
  EXPECT_FALSE(agents_->has_running_session(id));
  EXPECT_EQ(ok("agent_stop", Json{{"sessionId", "nobody"}}), nullptr);
  EXPECT_EQ(ok("agent_is_turn_running", Json{{"sessionId", "nobody"}}), false);
}

}  // namespace
}  // namespace kelvane::session_commands
