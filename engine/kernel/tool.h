// Tools: the capabilities the model can call, the registry that holds them and the mounted tool
// sets an agent reads them through.
//
// A `Tool` is a shared object; the registry maps model-visible names to tools. An agent never sees
// the registry itself but a `MountedTools` handle: a versioned, immutable selection that whoever
// holds the matching `MountedToolsPublisher` may replace while the agent runs (MCP servers
// connecting, skills reloading). Readers take one `MountedToolsSnapshot` and keep it for a whole
// turn, so a publication never changes a set someone is already using.
//
//   ToolRegistry registry;
//   registry.register_tool(std::make_shared<ReadFileTool>());
//   auto [tools, publisher] = registry.mount_updatable({"read_file", "bash"});
//   std::shared_ptr<const MountedToolsSnapshot> turn_tools = tools.snapshot();
//   registry.register_tool(std::make_shared<BashTool>());
//   publisher.publish(registry, {"read_file", "bash"});  // version 1; `turn_tools` is unchanged
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/message.h"

namespace vintrel::kernel {

struct ToolContext;

struct ToolDef;  // tool_def.h

// What a tool call returns to the model.
struct ToolResult {
  std::string
      call_id{};  // overwritten with the call's id after `execute`; a tool may leave it empty
  std::string output{};
  std::vector<ImageContent> images{};
  bool is_error = false;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// A policy intervention that ends the turn: a text and a value that travels with it unread.
struct PolicyNotice {
  std::string text;
  std::uint64_t value = 0;

  friend bool operator==(const PolicyNotice&, const PolicyNotice&) = default;
};

// One call of a batch as it is reported when the batch starts.
struct ToolBatchCall {
  std::string id;
  std::string name;
  std::string arguments;  // the raw JSON arguments
  bool parallel_safe = false;

  friend bool operator==(const ToolBatchCall&, const ToolBatchCall&) = default;
};

// {"id":..,"name":..,"arguments":..,"parallel_safe":..} in that order.
[[nodiscard]] json::Json to_json(const ToolBatchCall& call);

// The interface of every agent tool. Tools are shared between the registry, every snapshot that
// lists them and every running call, and are called from several threads at once, so an
// implementation keeps any state of its own behind its own lock.
class Tool {
 public:
  virtual ~Tool() = default;

  // The model-visible name; also the registry key.
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // JSON Schema of the arguments object.
  virtual json::Json parameters_schema() const = 0;
  // True when this call needs the user's approval before it runs. Default: false.
  virtual bool risk(std::string_view arguments) const;
  // True when the tool never changes anything. Default: false.
  virtual bool read_only_hint() const;
  // True when the tool already limits the size of its own output. Default: false.
  virtual bool self_bounds_output() const;
  // True when this call may overlap other parallel-safe calls of its batch. Default:
  // `read_only_hint()`.
  virtual bool parallel_safe(std::string_view arguments) const;
  // What an always-allow answer to this call's approval covers; the empty text covers the whole
  // tool. Default: the arguments text itself, so only identical calls are covered.
  virtual std::string always_grant_scope(std::string_view arguments) const;
  // The allow-all group this call belongs to (all shell commands, say). Default: none.
  virtual std::optional<std::string> allow_all_group(std::string_view arguments) const;
  // Asked after each call: a notice here ends the turn by policy and stops the calls of the batch
  // that have not started. Default: none.
  virtual std::optional<PolicyNotice> take_policy_intervention(const ToolResult& result);
  // Runs the call. Blocks until done; a long-running tool watches `context.cancel` and returns
  // early once it fires. Failures are results with `is_error` set, never exceptions.
  virtual ToolResult execute(std::string_view arguments, const ToolContext& context) = 0;
};

// Tools by name, in name order.
using ToolMap = std::map<std::string, std::shared_ptr<Tool>, std::less<>>;

// One immutable mounted tool set.
class MountedToolsSnapshot {
 public:
  // Builds the definitions once, in name order, from each tool's name, description and schema.
  MountedToolsSnapshot(std::uint64_t version, ToolMap tools);

  const std::shared_ptr<const std::vector<ToolDef>>& defs() const { return defs_; }
  std::uint64_t version() const { return version_; }
  const ToolMap& tools() const { return tools_; }

  // The tool of that name, or null.
  [[nodiscard]] std::shared_ptr<Tool> get(std::string_view name) const;

 private:
  MountedToolsSnapshot(std::uint64_t version, ToolMap tools,
                       std::shared_ptr<const std::vector<ToolDef>> defs);
  friend class MountedToolsPublisher;

  std::shared_ptr<const std::vector<ToolDef>> defs_;
  std::uint64_t version_;
  ToolMap tools_;
};

namespace detail {
struct MountSlot;
}

// The read side of a mount. Copies share the same current set.
class MountedTools {
 public:
  // The current set. Taken whole: a publication running at the same time is seen entirely or not
  // at all.
  [[nodiscard]] std::shared_ptr<const MountedToolsSnapshot> snapshot() const;
  // Looks `name` up in a fresh snapshot.
  [[nodiscard]] std::shared_ptr<Tool> get(std::string_view name) const;

 private:
  friend class ToolRegistry;
  explicit MountedTools(std::shared_ptr<detail::MountSlot> slot) : slot_(std::move(slot)) {}

  std::shared_ptr<detail::MountSlot> slot_;
};

class ToolRegistry;

// The write side of a mount, held by whoever may replace the set.
class MountedToolsPublisher {
 public:
  // Replaces the set with the tools of `registry` named in `names` and returns the new version:
  // the previous one plus 1, staying at the largest value once reached. Snapshots already taken
  // keep the set they had.
  std::uint64_t publish(const ToolRegistry& registry, const std::vector<std::string>& names) const;

 private:
  friend class ToolRegistry;
  explicit MountedToolsPublisher(std::shared_ptr<detail::MountSlot> slot)
      : slot_(std::move(slot)) {}

  std::shared_ptr<detail::MountSlot> slot_;
};

// A shared handle to the tools of one agent, keyed by name. Copies share the same map.
class ToolRegistry {
 public:
  ToolRegistry();

  // Adds `tool` under its name, replacing (and releasing) a tool registered under the same name.
  // Sets mounted earlier keep the tool they had.
  void register_tool(std::shared_ptr<Tool> tool) const;

  // The names of every registered tool, in name order.
  [[nodiscard]] std::vector<std::string> names() const;

  // The registered tools whose names appear in `names`; names not registered are skipped.
  [[nodiscard]] ToolMap select(const std::vector<std::string>& names) const;

  // A mount of `select(names)` at version 0, with the publisher that may replace it.
  [[nodiscard]] std::pair<MountedTools, MountedToolsPublisher>
  mount_updatable(const std::vector<std::string>& names) const;
  // A mount that can never change.
  [[nodiscard]] MountedTools mount(const std::vector<std::string>& names) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vintrel::kernel
