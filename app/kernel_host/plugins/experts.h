// The experts that installed plugins contribute: a named role whose body a session's persona takes
// on when the session names the expert's id.
//
// Plugins cannot be installed yet, so `NoInstalledPlugins` is the only catalogue and it has no
// experts: a session that names an expert keeps the base persona, exactly as it would when no
// installed plugin declares that id. The plugin loader replaces it.
//
//   const NoInstalledPlugins plugins;
//   for (const ExpertSpec& expert : plugins.installed_plugin_experts()) ...
#pragma once

#include <string>
#include <vector>

namespace kelvane::plugins {

struct ExpertSpec {
  std::string id;
  std::string plugin_name;
  std::string name;
  std::string description;
  std::string body;

  friend bool operator==(const ExpertSpec&, const ExpertSpec&) = default;
};

// Where the experts of the installed plugins are read from.
class ExpertCatalog {
 public:
  virtual ~ExpertCatalog() = default;
  // The experts of every installed plugin, in the plugins' load order; read anew on each call.
  [[nodiscard]] virtual std::vector<ExpertSpec> installed_plugin_experts() const = 0;
};

// The catalogue while no plugin can be installed: no experts.
class NoInstalledPlugins final : public ExpertCatalog {
 public:
  [[nodiscard]] std::vector<ExpertSpec> installed_plugin_experts() const override;
};

}  // namespace kelvane::plugins
