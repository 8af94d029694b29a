// The experts that installed plugins contribute: a named role whose body a session's persona takes
// on when the session names the expert's id.
//
// The plugin loader's `InstalledPluginExperts` reads them from the installed plugins; a session
// that names an id no installed plugin declares keeps the base persona.
//
//   const InstalledPluginExperts plugins;  // app/kernel_host/plugins/loader.h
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

}  // namespace kelvane::plugins
