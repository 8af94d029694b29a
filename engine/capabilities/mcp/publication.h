// The MCP tools of one session: every tool of its workspace's catalogue wrapped as an
// `McpToolAdapter`, registered in the session's tool registry and published as part of its
// mounted tool set, republished whenever the catalogue moves on.
//
// The published set is always the session's own tools (the base names) plus the names of the
// catalogue's tools, sorted and without duplicates; a tool of a server that left the catalogue
// stays registered but is no longer named, so the model stops seeing it at its next request.
// Several quick catalogue versions collapse into one publication of the newest.
//
//   auto [tools, publisher] = registry.mount_updatable(base_names);
//   CatalogVersion first = workspace->catalog();
//   if (first.version != 0) publish_mcp_tools(*first.catalog, mcp, registry, base_names,
//   publisher); CatalogSubscription live = spawn_catalog_subscriber(workspace, registry,
//   base_names,
//                                                       publisher, first.version);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/capabilities/mcp/workspace.h"
#include "engine/kernel/tool.h"
#include "engine/toolkit/task.h"

namespace vintrel::mcp {

// Never fails: a tool whose name another server's tool holds is left out with the diagnostic
// "[mcp] tool publication skipped: {}".
void publish_mcp_tools(const McpCatalog& catalog, const std::shared_ptr<McpRegistry>& registry,
                       const kernel::ToolRegistry& tools,
                       const std::vector<std::string>& base_names,
                       const kernel::MountedToolsPublisher& publisher);

// Keeps the workspace (and so its connections) alive while a session runs, and republishes its
// tools when the catalogue changes. Dropping it stops the subscriber before releasing the
// workspace.
class CatalogSubscription {
 public:
  CatalogSubscription() = default;
  CatalogSubscription(CatalogSubscription&&) noexcept = default;
  CatalogSubscription& operator=(CatalogSubscription&&) noexcept;
  ~CatalogSubscription();

  [[nodiscard]] const std::shared_ptr<McpWorkspace>& workspace() const { return workspace_; }

 private:
  friend CatalogSubscription spawn_catalog_subscriber(std::shared_ptr<McpWorkspace>,
                                                      kernel::ToolRegistry,
                                                      std::vector<std::string>,
                                                      kernel::MountedToolsPublisher, std::uint64_t);
  Task task_;
  std::shared_ptr<McpWorkspace> workspace_;
};

// Starts the subscriber of one session; `published` is the version published at assembly.
[[nodiscard]] CatalogSubscription spawn_catalog_subscriber(std::shared_ptr<McpWorkspace> workspace,
                                                           kernel::ToolRegistry tools,
                                                           std::vector<std::string> base_names,
                                                           kernel::MountedToolsPublisher publisher,
                                                           std::uint64_t published);

}  // namespace vintrel::mcp
