/*
 * Checks the defaults of the Tool interface, the registry that finds tools by name, and the
 * mounted sets built from it. Mounting looks the names up once and freezes the tools and
 * definitions it finds into a snapshot, so later registrations do not alter it. An updatable mount
 * comes with a publisher that swaps in a whole new snapshot under the next version. Handles see
 * the new one at their next read, and snapshots already taken stay as they were.
 */
#include "engine/kernel/tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "engine/kernel/tool_context.h"
#include "engine/kernel/tool_def.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;

// A tool that defines only what every tool must.
class BareTool final : public Tool {
 public:
  std::string name() const override { return "bare"; }
  std::string description() const override { return "does nothing"; }
  json::Json parameters_schema() const override { return json::Json::object(); }
  ToolResult execute(std::string_view, const ToolContext&) override { return {}; }
};

// Leaves the other options at their defaults; the description is what tells two tools of one name
// apart.
std::shared_ptr<ControlledTool> named(std::string name, std::string description = "") {
  return std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = std::move(name),
      .description = std::move(description),
  });
}

// The order is that of the snapshot, which is by name, so the expected lists are written sorted.
std::vector<std::string> names_of(const MountedToolsSnapshot& snapshot) {
  std::vector<std::string> names;
  for (const auto& [name, tool] : snapshot.tools()) names.push_back(name);
  return names;
}

// Reads the definitions instead of the tools, so a test can check that the two halves of one
// snapshot agree.
std::vector<std::string> def_names_of(const MountedToolsSnapshot& snapshot) {
  std::vector<std::string> names;
  for (const ToolDef& def : *snapshot.defs()) names.push_back(def.name);
  return names;
}

TEST(ToolTest, AToolDefiningOnlyTheRequiredOperationsGetsTheDefaults) {
  BareTool tool;
  const std::string arguments = R"({"path":"a.txt"})";
  EXPECT_FALSE(tool.risk(arguments));
  EXPECT_FALSE(tool.read_only_hint());
  EXPECT_FALSE(tool.self_bounds_output());
  EXPECT_FALSE(tool.parallel_safe(arguments));
  EXPECT_EQ(tool.always_grant_scope(arguments), arguments);
  EXPECT_EQ(tool.allow_all_group(arguments), std::nullopt);
  EXPECT_EQ(tool.take_policy_intervention(ToolResult{.output = "x"}), std::nullopt);
}

TEST(ToolTest, AReadOnlyToolIsParallelSafeUnlessItSaysOtherwise) {
  // parallel_safe is left unset here and follows read_only; the second tool sets it to false,
  // which wins over read_only.
  ControlledTool read_only(ControlledTool::Options{.read_only = true});
  EXPECT_TRUE(read_only.parallel_safe("{}"));
  ControlledTool exclusive(ControlledTool::Options{.read_only = true, .parallel_safe = false});
  EXPECT_FALSE(exclusive.parallel_safe("{}"));
}

TEST(ToolTest, BatchCallJsonKeepsItsKeyOrder) {
  const ToolBatchCall call{"call_1", "bash", R"({"command":"ls"})", true};
  // The arguments are text that happens to hold JSON, so they are written as an escaped string and
  // not as a nested object.
  EXPECT_EQ(
      json::dump(to_json(call)),
      R"({"id":"call_1","name":"bash","arguments":"{\"command\":\"ls\"}","parallel_safe":true})");
}

TEST(ToolRegistryTest, RegisteringASecondToolUnderTheSameNameReplacesTheFirst) {
  ToolRegistry registry;
  auto first = named("read", "first");
  auto second = named("read", "second");
  registry.register_tool(first);
  // Mounted between the two registrations, so it must hold first while select() and a new mount
  // return second.
  MountedTools before = registry.mount({"read"});
  registry.register_tool(second);

  EXPECT_EQ(registry.select({"read"}).at("read"), second);
  EXPECT_EQ(before.get("read"), first) << "a set mounted earlier keeps the tool it had";
  EXPECT_EQ(before.snapshot()->defs()->at(0).description, "first");
  EXPECT_EQ(registry.mount({"read"}).get("read"), second);
}

TEST(ToolRegistryTest, CopiesOfTheHandleShareOneMap) {
  ToolRegistry registry;
  ToolRegistry copy = registry;
  copy.register_tool(named("grep"));
  copy.register_tool(named("bash"));
  // A second grep replaces the earlier one, so names() still lists it once, sorted after bash.
  copy.register_tool(named("grep"));
  EXPECT_EQ(registry.select({"grep"}).size(), 1u);
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"bash", "grep"}));
}

TEST(ToolRegistryTest, MountingSkipsUnregisteredNamesAndOrdersByName) {
  ToolRegistry registry;
  registry.register_tool(named("write", "writes"));
  registry.register_tool(named("bash", "runs"));
  registry.register_tool(named("read", "reads"));

  // Asked for in the order write, missing, bash; the snapshot holds bash and write, and the
  // unknown name is left out without an error.
  MountedTools tools = registry.mount({"write", "missing", "bash"});
  auto snapshot = tools.snapshot();
  EXPECT_EQ(snapshot->version(), 0u);
  EXPECT_EQ(names_of(*snapshot), (std::vector<std::string>{"bash", "write"}));
  ASSERT_EQ(snapshot->defs()->size(), 2u);
  EXPECT_EQ(snapshot->defs()->at(0), (ToolDef{"bash", "runs", json::Json{{"type", "object"}}}));
  EXPECT_EQ(snapshot->get("missing"), nullptr);
  EXPECT_EQ(tools.get("read"), nullptr) << "registered but not mounted";
}

TEST(MountedToolsTest, PublishingGivesVersionsOneAndTwoAndKeepsEarlierSnapshots) {
  ToolRegistry registry;
  registry.register_tool(named("read"));
  registry.register_tool(named("bash"));
  auto [tools, publisher] = registry.mount_updatable({"read"});
  auto first = tools.snapshot();

  // publish() returns the version it installed; the initial mount was version 0.
  EXPECT_EQ(publisher.publish(registry, {"read", "bash"}), 1u);
  auto second = tools.snapshot();
  EXPECT_EQ(publisher.publish(registry, {"bash"}), 2u);
  auto third = tools.snapshot();

  EXPECT_EQ(first->version(), 0u);
  EXPECT_EQ(names_of(*first), (std::vector<std::string>{"read"}));
  EXPECT_EQ(def_names_of(*first), (std::vector<std::string>{"read"}));
  EXPECT_EQ(second->version(), 1u);
  EXPECT_EQ(names_of(*second), (std::vector<std::string>{"bash", "read"}));
  EXPECT_EQ(third->version(), 2u);
  EXPECT_EQ(names_of(*third), (std::vector<std::string>{"bash"}));
  // tools follows the latest version, which has dropped read, though the snapshot in first still
  // lists it.
  EXPECT_EQ(tools.get("read"), nullptr);
}

TEST(MountedToolsTest, ReadersSeeWholeSetsWhilePublishersReplaceThem) {
  ToolRegistry registry;
  for (const char* name : {"a1", "a2", "b1", "b2", "b3"}) registry.register_tool(named(name));
  // Both sets are in name order, as names_of returns them, and share no name. A mixture of the
  // two, or definitions that do not match the tools, therefore counts as torn.
  const std::vector<std::string> set_a{"a1", "a2"};
  const std::vector<std::string> set_b{"b1", "b2", "b3"};
  auto [tools, publisher] = registry.mount_updatable(set_a);

  constexpr int kPublishers = 2;
  constexpr int kPublishesEach = 300;
  std::atomic<bool> publishing{true};
  std::atomic<int> torn{0};
  std::atomic<int> went_back{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, tools = tools] {
      std::uint64_t last_version = 0;
      while (publishing.load()) {
        auto snapshot = tools.snapshot();
        const auto names = names_of(*snapshot);
        if ((names != set_a && names != set_b) || def_names_of(*snapshot) != names) ++torn;
        if (snapshot->version() < last_version) ++went_back;
        last_version = snapshot->version();
      }
    });
  }

  // Sized up front with one list per publisher, so each thread appends only to its own list.
  std::vector<std::vector<std::uint64_t>> versions(kPublishers);
  {
    // The inner block joins the publishers before publishing turns false, so the readers keep
    // reading for as long as sets are being replaced.
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p, publisher = publisher] {
        for (int i = 0; i < kPublishesEach; ++i) {
          versions[p].push_back(publisher.publish(registry, i % 2 == 0 ? set_b : set_a));
        }
      });
    }
  }
  publishing = false;
  // Destroying the jthreads joins the readers, so the counters below are final.
  readers.clear();

  EXPECT_EQ(torn.load(), 0) << "a reader saw a mixture of two sets";
  EXPECT_EQ(went_back.load(), 0) << "a reader saw the version go down";
  std::set<std::uint64_t> distinct;
  for (const auto& list : versions) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), std::size_t{kPublishers * kPublishesEach})
      << "two publications got the same version";
  // 2 x 300 gives 600 publications, and 600 distinct versions running from 1 to 600 leave no gap.
  EXPECT_EQ(*distinct.begin(), 1u);
  EXPECT_EQ(*distinct.rbegin(), std::uint64_t{kPublishers * kPublishesEach});
  EXPECT_EQ(tools.snapshot()->version(), std::uint64_t{kPublishers * kPublishesEach});
}

}  // namespace
}  // namespace vintrel::kernel
