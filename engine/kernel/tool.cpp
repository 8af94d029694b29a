/*
 * Keeps tools by name behind a lock and hands out fixed selections of them. A mount copies the
 * chosen entries into an immutable snapshot held in a slot that readers and the publisher share,
 * so a publication swaps one pointer while older snapshots live on through their own references.
 * The registry lock and the slot lock are never held together, because selection finishes before
 * the slot is locked.
 */
#include "engine/kernel/tool.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "engine/toolkit/json.h"
#include "engine/kernel/tool_def.h"

namespace vintrel::kernel {
namespace {

std::shared_ptr<const std::vector<ToolDef>> build_defs(const ToolMap& tools) {
  auto defs = std::make_shared<std::vector<ToolDef>>();
  defs->reserve(tools.size());
  for (const auto& [name, tool] : tools) {
    // These calls run tool code, so no caller holds a lock here.
    defs->push_back(ToolDef{tool->name(), tool->description(), tool->parameters_schema()});
  }
  return defs;
}

}  // namespace

namespace detail {

// The lock guards only the handle: readers copy it and let go, so no tool ever runs under it.
struct MountSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<const MountedToolsSnapshot> current;
};

}  // namespace detail

// Copies of a registry point at one State, so even its const methods can change the map.
struct ToolRegistry::State {
  mutable std::shared_mutex mutex;
  ToolMap tools;
};

json::Json to_json(const ToolBatchCall& call) {
  json::Json object = json::Json::object();
  object["id"] = call.id;
  object["name"] = call.name;
  object["arguments"] = call.arguments;
  object["parallel_safe"] = call.parallel_safe;
  return object;
}

bool Tool::risk(std::string_view) const {
  return false;
}

bool Tool::read_only_hint() const {
  return false;
}

bool Tool::self_bounds_output() const {
  return false;
}

bool Tool::parallel_safe(std::string_view) const {
  // A virtual call: a tool that overrides only its read-only hint also becomes eligible to overlap
  // others.
  return read_only_hint();
}

std::string Tool::always_grant_scope(std::string_view arguments) const {
  return std::string(arguments);
}

std::optional<std::string> Tool::allow_all_group(std::string_view) const {
  return std::nullopt;
}

std::optional<PolicyNotice> Tool::take_policy_intervention(const ToolResult&) {
  return std::nullopt;
}

// `defs_` is declared before `tools_`, so the definitions are built before the map is moved away.
// Swapping the members would build them from a moved-from map.
MountedToolsSnapshot::MountedToolsSnapshot(std::uint64_t version, ToolMap tools)
    : defs_(build_defs(tools)), version_(version), tools_(std::move(tools)) {}

MountedToolsSnapshot::MountedToolsSnapshot(std::uint64_t version, ToolMap tools,
                                           std::shared_ptr<const std::vector<ToolDef>> defs)
    : defs_(std::move(defs)), version_(version), tools_(std::move(tools)) {}

std::shared_ptr<Tool> MountedToolsSnapshot::get(std::string_view name) const {
  const auto found = tools_.find(name);
  return found == tools_.end() ? nullptr : found->second;
}

std::shared_ptr<const MountedToolsSnapshot> MountedTools::snapshot() const {
  // The pointer is copied before the lock is released, and that copy keeps the set alive after a
  // later swap.
  std::shared_lock lock(slot_->mutex);
  return slot_->current;
}

std::shared_ptr<Tool> MountedTools::get(std::string_view name) const {
  return snapshot()->get(name);
}

std::uint64_t MountedToolsPublisher::publish(const ToolRegistry& registry,
                                             const std::vector<std::string>& names) const {
  // The definitions are built before the lock is taken: they call into the tools, which must not
  // run while readers are held up.
  ToolMap tools = registry.select(names);
  auto defs = build_defs(tools);
  std::shared_ptr<const MountedToolsSnapshot> previous;
  std::uint64_t version = 0;
  {
    std::unique_lock lock(slot_->mutex);
    const std::uint64_t last = slot_->current->version();
    // Holding at the maximum avoids wrapping round to 0, the version of a fresh mount.
    version = last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
    // Plain `new` is needed because this constructor is private: the publisher is a friend,
    // `make_shared` is not.
    previous = std::exchange(
        slot_->current, std::shared_ptr<const MountedToolsSnapshot>(
                            new MountedToolsSnapshot(version, std::move(tools), std::move(defs))));
  }
  return version;  // `previous` is released here, outside the lock
}

ToolRegistry::ToolRegistry() : state_(std::make_shared<State>()) {}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) const {
  std::string name = tool->name();
  std::shared_ptr<Tool> replaced;
  {
    std::unique_lock lock(state_->mutex);
    // When the key exists, `try_emplace` leaves its arguments untouched, so the exchange below can
    // still move the tool in.
    auto [slot, inserted] = state_->tools.try_emplace(std::move(name), tool);
    if (!inserted) replaced = std::exchange(slot->second, std::move(tool));
  }
  // `replaced` is released here, outside the lock.
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> names;
  std::shared_lock lock(state_->mutex);
  names.reserve(state_->tools.size());
  for (const auto& [name, tool] : state_->tools) names.push_back(name);
  return names;
}

ToolMap ToolRegistry::select(const std::vector<std::string>& names) const {
  ToolMap selected;
  std::shared_lock lock(state_->mutex);
  for (const std::string& name : names) {
    const auto found = state_->tools.find(name);
    // `emplace` ignores a repeated name, and the result is in name order: asking for grep, bash,
    // grep gives bash, grep.
    if (found != state_->tools.end()) selected.emplace(found->first, found->second);
  }
  return selected;
}

std::pair<MountedTools, MountedToolsPublisher>
ToolRegistry::mount_updatable(const std::vector<std::string>& names) const {
  auto slot = std::make_shared<detail::MountSlot>();
  // Set before either handle exists, so no lock is needed. `publish` reads the last version
  // through this pointer and relies on it not being null.
  slot->current = std::make_shared<const MountedToolsSnapshot>(0, select(names));
  return {MountedTools(slot), MountedToolsPublisher(slot)};
}

MountedTools ToolRegistry::mount(const std::vector<std::string>& names) const {
  // Dropping the publisher leaves no handle that can replace the set.
  return mount_updatable(names).first;
}

}  // namespace vintrel::kernel
