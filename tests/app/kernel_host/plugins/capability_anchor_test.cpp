// Capability anchors over a capability added through the real capability market (its provider
// plugin installed by the real installer into the case's own HOME): what creation resolves and
// refuses, what the persona sees at run time, the provider's version and the descriptor hash.
#include "app/kernel_host/plugins/capability_anchor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/capabilities_config/capabilities_config.h"
#include "app/plugin_install/installer.h"
#include "engine/capabilities/plugins/capability_state.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/plugins/plugin_market.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/session_home.h"
#include "tests/support/temp_dir.h"

namespace kelvane::plugins {
namespace {

namespace stdfs = std::filesystem;
namespace vp = vintrel::plugins;
using testing::PluginMarket;

// The parts are the marketplace, the plugin and the capability's own id, the same three names that
// `resolve_exec_and_version` takes separately.
constexpr std::string_view kDesign = "main/studio/design";

// Each case starts with the design capability added and its provider installed. The members depend
// on their order: `environment_` needs the folder of `home_`, and `market_` puts its files below
// it. `SetUp` runs after all of them are built, so the market is in place when the capability is
// added.
class CapabilityAnchorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto added = capabilities_config::capability_add(kDesign, nullptr);
    ASSERT_TRUE(added) << added.error();
    // Success of the call is not enough: it must also report that it added the entry, or the case
    // would start from a state left by something else.
    ASSERT_TRUE(added->added);
  }

  stdfs::path plugin_home() const { return home_.path() / ".config" / "kelvane" / "plugins"; }

  // The provider's manifest with its definition of "design" changed by `edit`.
  void edit_definition(const std::function<void(vintrel::json::Json&)>& edit) {
    // Each edit starts from a newly generated manifest and not from the one on disk, so a second
    // edit replaces the first instead of adding to it. The provider's folder is the market's own
    // `studio` folder, so the change is seen by the next lookup without installing again.
    auto manifest =
        vintrel::json::Json::parse(testing::studio_plugin_manifest("1.0.0", "做一个落地页"));
    edit(manifest["capabilities"][0]);
    market_.write("studio/.vintrel-plugin/plugin.json", manifest.dump());
  }

  // Passes in the application's real readiness check, so entries and providers are judged by what
  // is on disk in the case's HOME.
  static vintrel::Result<ResolvedAnchor, AnchorResolveError> create(std::string_view id) {
    return capability_anchor::resolve_for_create(id, capabilities_config::capability_readiness);
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::SessionHome environment_{home_.path()};
  PluginMarket market_{plugin_home(), "main", testing::studio_files()};
};

TEST_F(CapabilityAnchorTest, CreationResolvesTheTripleAndTheCapabilityTheSessionTakesOn) {
  auto anchor = create(kDesign);
  ASSERT_TRUE(anchor) << anchor.error().message;
  // A second lookup, by the separate names, supplies the definition from which the expected hash
  // is computed. The comparison thus proves that creation hashes this same definition, without a
  // fixed hash that would change with the test manifest.
  auto provider = capability_anchor::resolve_exec_and_version("main", "studio", "design");
  ASSERT_TRUE(provider) << provider.error().message;
  EXPECT_EQ(provider->provider.plugin_dir, market_.folder() / "studio");
  EXPECT_EQ(*anchor,
            (ResolvedAnchor{.capability_id = std::string(kDesign),
                            .plugin_version = "1.0.0",
                            .descriptor_hash = capability_descriptor_hash(provider->definition),
                            .display_zh = "设计助手",
                            .domain = "design",
                            .skill = "layout",
                            .persona = "You are a careful designer."}));
  EXPECT_EQ(anchor->descriptor_hash.size(), 32U);
  // The run-time view carries just the display name, the skill and the persona; version and hash
  // belong to the anchor made at creation.
  EXPECT_EQ(capability_anchor::resolve_for_runtime(kDesign),
            (RuntimeAnchor{"设计助手", "layout", "You are a careful designer."}));
}

TEST_F(CapabilityAnchorTest, CreationRefusesWithTheFirstUnmetCondition) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string id;
    std::string code;
    std::string message;
    // The same refusal on the English page; empty where the text carries the provider's own.
    std::string english{};
  };
  // Each row breaks one thing in a setup that is otherwise complete, going from the id through the
  // entry and the provider to the definition and its persona file. The first four fail with codes
  // of their own stage, while trouble inside the provider's content shares `resolve_failed` and
  // differs only in its message.
  const std::vector<Case> cases = {
      {"an id of another form", [] {}, "Main/studio/design", "capability_not_found",
       "能力 id 格式不合法：Main/studio/design",
       "The capability id is not valid: Main/studio/design"},
      {"an id never added", [] {}, "main/studio/other", "capability_not_found",
       "该能力尚未添加，请先在能力市场添加",
       "This capability has not been added; add it in the capability market first"},
      {"a disabled entry",
       [] {
         auto file = vp::load_installed_capabilities_file();
         auto entry = file->capabilities.at(std::string(kDesign));
         entry.enabled = false;
         ASSERT_TRUE(vp::upsert_capability_entry(entry));
       },
       std::string(kDesign), "capability_disabled", "该能力已停用，请先在能力市场启用",
       "This capability is disabled; enable it in the capability market first"},
      {"a disabled provider",
       [] { ASSERT_TRUE(plugin_install::installer::set_enabled("studio", "main", false)); },
       std::string(kDesign), "provider_missing", "该能力的提供方不可用，请先在能力市场修复",
       "This capability's provider is unavailable; repair it in the capability market first"},
      {"a definition the provider lost",
       [this] { edit_definition([](vintrel::json::Json& d) { d["id"] = "renamed"; }); },
       std::string(kDesign), "resolve_failed", "提供方（studio）的执行态定义中不存在能力 design"},
      {"a persona file that is missing",
       [this] { edit_definition([](vintrel::json::Json& d) { d["persona_ref"] = "none.md"; }); },
       std::string(kDesign), "resolve_failed",
       "persona_ref 指向的文件不可读：none.md（No such file or directory）"},
      {"a persona file without a body",
       [this] { market_.write("studio/personas/design.md", "---\nname: x\n---\n  \n"); },
       std::string(kDesign), "resolve_failed",
       "persona_ref 指向的文件没有正文：personas/design.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row keeps the damage done by one `arrange` from reaching the next. The
    // inner guard puts this home in force over the fixture's until the row ends.
    kelvane::testing::TempDir home;
    kelvane::testing::SessionHome environment{home.path()};
    const PluginMarket market(home.path() / ".config/kelvane/plugins", "main",
                              testing::studio_files());
    // The `arrange` functions that change the provider write through the fixture's `market_`, so
    // it has to stand for this row's market before they run. Otherwise they would edit a folder
    // that the row never reads.
    market_ = market;
    ASSERT_TRUE(capabilities_config::capability_add(kDesign, nullptr));
    // A failed assertion in one of these lambdas leaves only the lambda; the row goes on, with the
    // failure recorded.
    c.arrange();
    auto anchor = create(c.id);
    ASSERT_FALSE(anchor);
    EXPECT_EQ(anchor.error(), (AnchorResolveError{c.code, c.message}));
    if (c.english.empty()) continue;
    // Lasts until the end of the loop body, so the next row is compared in Chinese again. The
    // refusal is asked for a second time because its text is fixed when the error is made, not
    // when it is read.
    const kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
    auto refused = create(c.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (AnchorResolveError{c.code, c.english}));
  }
}

TEST_F(CapabilityAnchorTest, APersonaOutsideTheProviderIsNeverReadAndABlankReferenceIsNone) {
  market_.write("outside.md", "Outside the plugin.");
  const stdfs::path provider = market_.folder() / "studio";
  // The link's own path lies inside the provider, so comparing path text would accept it. Only
  // following the link shows that the file is outside.
  stdfs::create_symlink(market_.folder() / "outside.md", provider / "personas" / "link.md");
  for (const std::string_view reference : {"../outside.md", "personas/link.md"}) {
    SCOPED_TRACE(std::string(reference));
    // Called directly, because through `create` the manifest reader would turn the first reference
    // away before this check could run.
    auto escaped = load_persona(provider, reference);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().code, "resolve_failed");
    EXPECT_TRUE(escaped.error().message.starts_with("persona_ref 逃逸提供方根目录：路径越界"))
        << escaped.error().message;
  }
  // The manifest reader refuses a manifest that names such a path at all: its definition is gone
  // for creation and run time alike.
  edit_definition([](vintrel::json::Json& d) { d["persona_ref"] = "../outside.md"; });
  auto refused = create(kDesign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "提供方（studio）的执行态定义中不存在能力 design");
  EXPECT_EQ(capability_anchor::resolve_for_runtime(kDesign), std::nullopt);

  // Blank means that no persona was asked for, so creation succeeds without one, whereas a
  // reference to a missing file is refused. Starting from a new manifest, this edit also takes
  // back the one before it.
  edit_definition([](vintrel::json::Json& d) { d["persona_ref"] = " \t"; });
  auto blank = create(kDesign);
  ASSERT_TRUE(blank) << blank.error().message;
  EXPECT_EQ(blank->persona, std::nullopt);
}

TEST_F(CapabilityAnchorTest, TheHashFollowsEveryKeyOfTheDefinitionButNotTheirOrder) {
  // Reads the provider from disk on each call, so it sees whatever manifest was written last.
  const auto hash_now = [] {
    auto found = capability_anchor::resolve_exec_and_version("main", "studio", "design");
    EXPECT_TRUE(found);
    return found ? capability_descriptor_hash(found->definition) : std::string();
  };
  const std::string before = hash_now();
  // The same definition with its keys written in reverse order.
  auto manifest =
      vintrel::json::Json::parse(testing::studio_plugin_manifest("1.0.0", "做一个落地页"));
  // The object is put together as text so that the file really holds the reversed order, whatever
  // order a Json object would write its keys in. Only the definition's own keys are reversed;
  // nested values are dumped as they are.
  std::string reversed = "{";
  const vintrel::json::Json& definition = manifest["capabilities"][0];
  std::vector<std::pair<std::string, vintrel::json::Json>> keys;
  for (const auto& [key, value] : definition.items()) keys.emplace_back(key, value);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    // A length above 1 means that a pair already follows the opening brace, so the first pair gets
    // no comma: keys a and b come out as {"b":2,"a":1}.
    if (reversed.size() > 1) reversed += ",";
    reversed += vintrel::json::Json(it->first).dump() + ":" + it->second.dump();
  }
  reversed += "}";
  const std::string text = manifest.dump();
  const std::string original = definition.dump();
  std::string rewritten = text;
  // The definition's dump occurs word for word inside the manifest's dump, since both are written
  // from the same values in the same compact form, so it can be found and swapped as text.
  rewritten.replace(rewritten.find(original), original.size(), reversed);
  market_.write("studio/.vintrel-plugin/plugin.json", rewritten);
  EXPECT_EQ(hash_now(), before);

  // The example prompt has no field in the resolved anchor, yet changing it must still change the
  // hash.
  edit_definition([](vintrel::json::Json& d) { d["example_prompt_zh"] = "做一个博客"; });
  EXPECT_NE(hash_now(), before);
}

TEST_F(CapabilityAnchorTest, TheVersionIsTheRecordsThenTheManifestsThenTheDefinitions) {
  // The marketplace lists no version, so the installer recorded none: the manifest's stands.
  auto found = capability_anchor::resolve_exec_and_version("main", "studio", "design");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->plugin_version, "1.0.0");

  auto manifest = vintrel::json::Json::parse(testing::studio_plugin_manifest("x", "e"));
  // With the top-level version gone, the one inside the definition is the next to be used.
  manifest.erase("version");
  manifest["capabilities"][0]["version"] = "0.3.0";
  market_.write("studio/.vintrel-plugin/plugin.json", manifest.dump());
  found = capability_anchor::resolve_exec_and_version("main", "studio", "design");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->plugin_version, "0.3.0");

  manifest["capabilities"][0].erase("version");
  market_.write("studio/.vintrel-plugin/plugin.json", manifest.dump());
  found = capability_anchor::resolve_exec_and_version("main", "studio", "design");
  ASSERT_TRUE(found);
  // A provider without any version is still resolved; the version is then an empty string and not
  // an error.
  EXPECT_EQ(found->plugin_version, "");

  auto missing = capability_anchor::resolve_exec_and_version("main", "other", "design");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (AnchorResolveError{"provider_missing", "该能力的提供方（other@main）不可用"}));
}

TEST_F(CapabilityAnchorTest, TheRunTimeViewNeedsOnlyAnInstalledEnabledProvider) {
  // Removed from the market, its provider still installed: the persona keeps it.
  ASSERT_TRUE(vp::remove_capability_entry(kDesign));
  // Creation needs the entry in the market, while the run-time lookup goes by the provider alone,
  // so a session that already has the capability does not lose its persona.
  EXPECT_FALSE(create(kDesign));
  EXPECT_TRUE(capability_anchor::resolve_for_runtime(kDesign));
  ASSERT_TRUE(plugin_install::installer::set_enabled("studio", "main", false));
  EXPECT_EQ(capability_anchor::resolve_for_runtime(kDesign), std::nullopt);
  // At run time a malformed id gives the same empty answer as a disabled provider, without the
  // code and message that creation would return.
  EXPECT_EQ(capability_anchor::resolve_for_runtime("not an id"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::plugins
