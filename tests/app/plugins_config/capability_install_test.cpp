// Capability resolution over a marketplace manifest on disk, and the execution of plans through
// scripted host callbacks.
#include "app/kernel_host/plugins/capability_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/app/plugin_install/plugin_fixture.h"

namespace kelvane::plugins {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The manifests are written straight into the marketplaces folder, so resolution is tested without
// git, cloning or registration.
class CapabilityResolution : public plugin_install::testing::PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    if (HasFatalFailure()) return;
    // p needs q and r; both capabilities of q and the one of r need s (a diamond); x and y need
    // each other; m needs a plugin that is not offered and n, which needs m back.
    write(markets() / "tools" / ".vintrel-plugin" / "marketplace.json", R"({"name": "tools",
      "plugins": [
        {"name": "p", "capabilities": [{"id": "top", "dependencies": ["q", "r"]}]},
        {"name": "q", "version": "1", "capabilities": [
          {"id": "q1", "dependencies": ["s"]}, {"id": "q2", "dependencies": ["s"]}]},
        {"name": "r", "capabilities": [{"id": "r1", "dependencies": ["s"]}]},
        {"name": "s"},
        {"name": "x", "capabilities": [{"id": "loop", "dependencies": ["y"]}]},
        {"name": "y", "capabilities": [{"id": "back", "dependencies": ["x"]}]},
        {"name": "m", "capabilities": [{"id": "bad", "dependencies": ["ghost", "n"]}]},
        {"name": "n", "capabilities": [{"id": "c", "dependencies": ["m"]}]}]})");
    // The file exists but is cut off, which separates a parse failure from the missing index that
    // the "absent" marketplace stands for.
    write(markets() / "broken" / ".vintrel-plugin" / "marketplace.json", "{");
    // This manifest is valid and readable, so when the lookup through the link fails, the cause
    // can only be where the link leads and not a missing or broken file.
    write(root() / "outside" / ".vintrel-plugin" / "marketplace.json",
          R"({"name": "outside", "plugins": [{"name": "p"}]})");
    stdfs::create_symlink(root() / "outside", markets() / "escape");
  }

  stdfs::path markets() const { return plugin_home() / "marketplaces"; }
};

// The result is a depth-first walk with the provider in front: p, then q, then s as reached
// through q, then r. When r leads to s again, s is already planned and is not repeated.
TEST_F(CapabilityResolution, PlansTheProviderThenEachReachablePluginOnce) {
  // Each state leads to another status. q is installed and enabled, so it is satisfied; r is
  // installed but off, so it waits for enabling. s is marked enabled but not installed, and the
  // missing install wins. p has no state at all and counts as not installed.
  const PluginStates states = {{"q@tools", {.installed = true, .enabled = true}},
                               {"r@tools", {.installed = true, .enabled = false}},
                               {"s@tools", {.installed = false, .enabled = true}}};
  const auto plan = resolve_capability("tools/p/top", states);
  ASSERT_TRUE(plan) << ::testing::PrintToString(plan.error());
  // Dependencies name plugins rather than capabilities, so their "capability" is null. "version"
  // appears only for q, the one plugin in the walk that declares one, and "optional" only on the
  // provider step.
  EXPECT_EQ(to_json(*plan), vintrel::json::Json::parse(R"({
    "capability_id": "tools/p/top", "provider_marketplace": "tools", "provider_plugin": "p",
    "dependencies": [
      {"kind": "provider", "marketplace": "tools", "plugin": "p", "capability": "top",
       "optional": false, "status": "pending_install"},
      {"kind": "capability", "marketplace": "tools", "plugin": "q", "capability": null,
       "version": "1", "status": "satisfied"},
      {"kind": "capability", "marketplace": "tools", "plugin": "s", "capability": null,
       "status": "pending_install"},
      {"kind": "capability", "marketplace": "tools", "plugin": "r", "capability": null,
       "status": "pending_enable"}],
    "errors": []})"));
  // Started from q1, the walk covers only q and s. The capability's place in the manifest does not
  // pull in p, which depends on q, nor r.
  const auto alone = resolve_capability("tools/q/q1", {});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->dependencies.size(), 2U);
}

// An error does not end the walk. For tools/m/bad the missing "ghost" is noted first, then n is
// followed back to m and the cycle is added, giving two errors in dependency order. A cycle is
// named by the plugin that closes it: x to y to x reports x.
TEST_F(CapabilityResolution, ReportsEveryErrorOfTheWalk) {
  struct Case {
    std::string id;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"tools/x/loop", {"检测到循环依赖：x@tools"}},
      {"tools/m/bad", {"市场 tools 中不存在依赖的提供方插件 ghost", "检测到循环依赖：m@tools"}},
      {"tools/s/none", {"插件 s 中不存在能力 none"}},
      {"tools/nobody/top", {"市场 tools 中不存在插件 nobody"}},
      {"absent/p/top", {"市场 absent 的索引不可读"}},
      {"tools/p", {"能力 id 格式不合法：tools/p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The states are empty because these errors come from the id and the manifests alone, not from
    // what is installed.
    const auto plan = resolve_capability(c.id, {});
    ASSERT_FALSE(plan);
    EXPECT_THAT(plan.error(), ElementsAreArray(c.errors));
  }
  const auto unreadable = resolve_capability("broken/p/top", {});
  ASSERT_FALSE(unreadable);
  // Only the start is fixed: the message goes on with the file's full path and the parser's own
  // text.
  EXPECT_THAT(unreadable.error(),
              ElementsAre(StartsWith("市场 broken 的索引解析失败：parse " + markets().string())));
  // A marketplace folder that leads out of the marketplaces folder is refused before reading.
  const auto escaped = resolve_capability("escape/p/top", {});
  ASSERT_FALSE(escaped);
  EXPECT_THAT(escaped.error(), ElementsAre(StartsWith("路径越界：")));
}

// Answers each call with the failure scripted for "{operation} {plugin}", success otherwise.
class ScriptedCallbacks final : public InstallCallbacks {
 public:
  // The keys have the form that answer() builds, such as "install a". A key spelled otherwise
  // would never match, and the call would succeed.
  explicit ScriptedCallbacks(std::map<std::string, std::string> failures)
      : failures_(std::move(failures)) {}
  vintrel::Result<void, std::string> install_plugin(std::string_view plugin,
                                                    std::string_view) override {
    return answer("install", plugin);
  }
  vintrel::Result<void, std::string> enable_plugin(std::string_view plugin,
                                                   std::string_view) override {
    return answer("enable", plugin);
  }
  vintrel::Result<void, std::string> verify_plugin(std::string_view plugin,
                                                   std::string_view) override {
    return answer("verify", plugin);
  }
  // Holds every call in order, the failing ones included, because answer() records a call before
  // it looks up the failure.
  std::vector<std::string> calls;

 private:
  // The marketplace is left out of the key, so a script can tell calls apart by operation and
  // plugin only.
  vintrel::Result<void, std::string> answer(const std::string& operation, std::string_view plugin) {
    const std::string call = operation + " " + std::string(plugin);
    calls.push_back(call);
    const auto failure = failures_.find(call);
    if (failure == failures_.end()) return {};
    return vintrel::Err(failure->second);
  }
  std::map<std::string, std::string> failures_;
};

// The marketplace is fixed to "tools", which is why finished steps are expected as "a@tools" and
// failed items carry "tools".
ResolvedDependency step(DepKind kind, std::string plugin, DepStatus status) {
  ResolvedDependency dependency;
  dependency.kind = kind;
  dependency.marketplace = "tools";
  dependency.plugin = std::move(plugin);
  dependency.status = status;
  return dependency;
}

// Each row runs a plan of one step. Satisfied leads to verify only, PendingInstall to install then
// verify, PendingEnable to enable then verify, and a failed first call leaves out the verify. The
// error code follows the kind: provider_missing for a provider, dependency_unready for a
// capability. A status that is no starting point for work gives resolve_failed whatever the kind,
// without any call.
TEST(CapabilityExecution, EachStatusTakesItsStepsAndNamesItsFailure) {
  struct Case {
    std::string name;
    DepKind kind;
    DepStatus status;
    std::map<std::string, std::string> failures;
    std::vector<std::string> calls;
    std::vector<FailedItem> failed;
  };
  // Marketplace and plugin match the single step built in the loop, so rows need to state only the
  // code and the reason.
  const auto failed = [](std::string code, std::string reason) {
    return FailedItem{"tools", "a", std::move(code), std::move(reason)};
  };
  const std::vector<Case> cases = {
      {"satisfied", DepKind::Provider, DepStatus::Satisfied, {}, {"verify a"}, {}},
      {"satisfied, unverified",
       DepKind::Capability,
       DepStatus::Satisfied,
       {{"verify a", "gone"}},
       {"verify a"},
       {failed("dependency_unready", "已装但验证失败：gone")}},
      {"install fails",
       DepKind::Provider,
       DepStatus::PendingInstall,
       {{"install a", "offline"}},
       {"install a"},
       {failed("provider_missing", "安装失败：offline")}},
      {"installed, unverified",
       DepKind::Capability,
       DepStatus::PendingInstall,
       {{"verify a", "gone"}},
       {"install a", "verify a"},
       {failed("dependency_unready", "验证失败：gone")}},
      {"enable fails",
       DepKind::Capability,
       DepStatus::PendingEnable,
       {{"enable a", "no"}},
       {"enable a"},
       {failed("dependency_unready", "启用失败：no")}},
      {"enabled, unverified",
       DepKind::Provider,
       DepStatus::PendingEnable,
       {{"verify a", "gone"}},
       {"enable a", "verify a"},
       {failed("provider_missing", "启用后验证失败：gone")}},
      {"unexpected",
       DepKind::Provider,
       DepStatus::InstallFailed,
       {},
       {},
       {failed("resolve_failed", "意外状态：InstallFailed")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedCapability plan;
    plan.dependencies.push_back(step(c.kind, "a", c.status));
    ScriptedCallbacks callbacks(c.failures);
    const InstallResult result = execute_install_plan(plan, callbacks);
    EXPECT_EQ(callbacks.calls, c.calls);
    EXPECT_EQ(result.failed, c.failed);
    // The expected phase and the number of successes follow from the row's failures: with one
    // step, it either succeeded or is in the failed list.
    EXPECT_EQ(result.phase, c.failed.empty() ? InstallPhase::Ready : InstallPhase::PartialFailed);
    EXPECT_EQ(result.succeeded.size(), c.failed.empty() ? 1U : 0U);
  }
}

TEST(CapabilityExecution, AFailedStepDoesNotStopTheNextOnes) {
  ResolvedCapability plan;
  // Three steps with the failure in the middle: a shows that earlier successes are kept, c that
  // later steps still run in full.
  plan.dependencies = {step(DepKind::Provider, "a", DepStatus::Satisfied),
                       step(DepKind::Capability, "b", DepStatus::PendingInstall),
                       step(DepKind::Capability, "c", DepStatus::PendingInstall)};
  ScriptedCallbacks callbacks(std::map<std::string, std::string>{{"install b", "offline"}});
  const InstallResult result = execute_install_plan(plan, callbacks);
  // There is no "verify b", since its install failed, and c still gets both of its calls.
  EXPECT_THAT(callbacks.calls, ElementsAre("verify a", "install b", "install c", "verify c"));
  EXPECT_THAT(result.succeeded, ElementsAre("a@tools", "c@tools"));
  EXPECT_THAT(result.failed,
              ElementsAre(FailedItem{"tools", "b", "dependency_unready", "安装失败：offline"}));
  EXPECT_EQ(result.phase, InstallPhase::PartialFailed);
  ScriptedCallbacks none(std::map<std::string, std::string>{});
  // A plan without steps has nothing that can fail, so it counts as Ready and the host is not
  // called.
  EXPECT_EQ(execute_install_plan(ResolvedCapability{}, none).phase, InstallPhase::Ready);
  EXPECT_THAT(none.calls, IsEmpty());
}

}  // namespace
}  // namespace kelvane::plugins
