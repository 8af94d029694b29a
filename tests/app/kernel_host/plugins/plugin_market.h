// A marketplace laid out in the plugin home of a test's HOME as a registered clone would be
// (`marketplaces.json` naming it, its folder under "marketplaces/" holding the manifest), whose
// plugins have relative sources: the real installer then installs them in place, with no git
// run. `studio_files` is the fixture plugin the loader, anchor and command tests share: a skill,
// a command, two agents, an inline command hook and the capability "main/studio/design" with a
// persona.
//
//   PluginMarket market(engine_home / "plugins", "main", studio_files());
//   ASSERT_TRUE(plugins_config::install("studio", "main", warnings));
//   market.write("studio/agents/extra.md", "---\nname: Extra\n---\nBody");
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kelvane::plugins::testing {

// Relative path under the marketplace folder to content.
using Files = std::map<std::string, std::string>;

class PluginMarket {
 public:
  // Writes `files` below the marketplace folder and registers it with the plugins the manifest
  // ("{folder}/.vintrel-plugin/marketplace.json", which `files` holds) lists.
  PluginMarket(std::filesystem::path plugin_home, std::string name, const Files& files);

  const std::filesystem::path& folder() const { return folder_; }
  void write(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path folder_;
};

// The manifest of marketplace `market` listing the plugin "studio" (source "./studio") with the
// card of the capability "design".
[[nodiscard]] std::string studio_marketplace_manifest(std::string_view market);

// The plugin manifest of "studio" at `version` whose definition of "design" has `example`.
[[nodiscard]] std::string studio_plugin_manifest(std::string_view version,
                                                 std::string_view example);

// The marketplace's manifest and the plugin "studio" below "studio/".
[[nodiscard]] Files studio_files(std::string_view market = "main");

}  // namespace kelvane::plugins::testing
