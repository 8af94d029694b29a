/*
 * Turns a tool catalogue into registered adapters and a list of names handed to the publisher. The
 * subscriber task sleeps in `wait_catalog_after` until there is a version newer than the last
 * published one, publishes it through `publish_mcp_tools` and waits again from that version. It
 * ends when the wait returns nothing or its token is cancelled.
 */
#include "engine/capabilities/mcp/publication.h"

#include <algorithm>

#include "engine/capabilities/mcp/tool_adapter.h"
#include "engine/toolkit/log.h"

namespace vintrel::mcp {

void publish_mcp_tools(const McpCatalog& catalog, const std::shared_ptr<McpRegistry>& registry,
                       const kernel::ToolRegistry& tools,
                       const std::vector<std::string>& base_names,
                       const kernel::MountedToolsPublisher& publisher) {
  std::vector<std::string> names = base_names;
  for (const auto& [server, listed] : catalog) {
    for (const McpToolInfo& info : listed) {
      auto adapter = McpToolAdapter::create(registry, info);
      if (!adapter) {
        log::line("mcp", "tool publication skipped: " + adapter.error());
        continue;
      }
      // The name is read before the move below takes the adapter away.
      names.push_back((*adapter)->name());
      tools.register_tool(std::move(*adapter));
    }
  }
  // `std::unique` drops only neighbouring duplicates, so the sort comes first: b, a, a becomes a,
  // a, b and then a, b.
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  (void)publisher.publish(tools, names);
}

CatalogSubscription& CatalogSubscription::operator=(CatalogSubscription&& other) noexcept {
  if (this != &other) {
    task_ = std::move(other.task_);
    workspace_ = std::move(other.workspace_);
  }
  return *this;
}

// Members are destroyed in reverse order of declaration, which would release `workspace_` while
// the task may still read it; hence the explicit order.
CatalogSubscription::~CatalogSubscription() {
  task_.stop();
  workspace_.reset();
}

CatalogSubscription spawn_catalog_subscriber(std::shared_ptr<McpWorkspace> workspace,
                                             kernel::ToolRegistry tools,
                                             std::vector<std::string> base_names,
                                             kernel::MountedToolsPublisher publisher,
                                             std::uint64_t published) {
  CatalogSubscription subscription;
  subscription.workspace_ = workspace;
  // The task holds the workspace by a plain pointer: the subscription, which owns the task, holds
  // the reference and stops the task before releasing it.
  subscription.task_ = Task::spawn(
      "mcp-subscriber",
      [raw = workspace.get(), tools = std::move(tools), base_names = std::move(base_names),
       publisher = std::move(publisher), published](const CancellationToken& cancel) mutable {
        while (auto next = raw->wait_catalog_after(published, cancel)) {
          // Publications that came in meanwhile collapse into the newest.
          const CatalogVersion newest = raw->catalog();
          // If the wait returned version 4 and the catalogue is at 6 by now, 6 is published and
          // the next wait starts after 6, so 5 is passed over.
          const CatalogVersion& use = newest.version > next->version ? newest : *next;
          if (cancel.is_cancelled()) return;
          publish_mcp_tools(*use.catalog, raw->registry(), tools, base_names, publisher);
          published = use.version;
        }
      });
  return subscription;
}

}  // namespace vintrel::mcp
