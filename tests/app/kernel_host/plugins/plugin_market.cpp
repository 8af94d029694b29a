#include "tests/app/kernel_host/plugins/plugin_market.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/capabilities/plugins/marketplace.h"
#include "engine/capabilities/plugins/state.h"

namespace kelvane::plugins::testing {

namespace stdfs = std::filesystem;
namespace vp = vintrel::plugins;

PluginMarket::PluginMarket(stdfs::path plugin_home, std::string name, const Files& files)
    : folder_(plugin_home / "marketplaces" / name) {
  for (const auto& [relative, content] : files) write(relative, content);
  auto manifest = vp::load_marketplace_manifest(folder_);
  EXPECT_TRUE(manifest && *manifest) << "the marketplace manifest does not read";
  vp::MarketplaceEntry entry{.source = "file://" + folder_.string(),
                             .added_at = "2026-01-01T00:00:00Z",
                             .git_commit = "0000000",
                             .plugins = {}};
  if (manifest && *manifest) {
    for (const vp::PluginEntry& plugin : (*manifest)->plugins) entry.plugins.push_back(plugin.name);
  }
  const stdfs::path registry = *vp::marketplaces_file_path();
  auto file = vp::state::load_marketplaces_file(registry);
  EXPECT_TRUE(file);
  vp::MarketplacesFile updated = file ? *file : vp::MarketplacesFile{};
  updated.marketplaces[name] = entry;
  EXPECT_TRUE(vp::state::save_marketplaces_file(registry, updated));
}

void PluginMarket::write(std::string_view relative, std::string_view content) const {
  const stdfs::path file = folder_ / relative;
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string studio_marketplace_manifest(std::string_view market) {
  return R"({"name": ")" + std::string(market) + R"(",
    "plugins": [{"name": "studio", "source": "./studio", "capabilities": [
      {"id": "design", "domain": "design", "display_zh": "设计助手"}]}]})";
}

std::string studio_plugin_manifest(std::string_view version, std::string_view example) {
  return R"({"name": "studio", "version": ")" + std::string(version) + R"(",
    "agents": ["agents", "extra/solo.md"],
    "capabilities": [{"id": "design", "skill": "layout", "persona_ref": "personas/design.md",
      "domain": "design", "display_zh": "设计助手", "example_prompt_zh": ")" +
         std::string(example) + R"("}],
    "hooks": {"PreToolUse": [{"matcher": "bash", "hooks": [
      {"type": "command", "command": "echo studio-hook", "timeout": 7},
      {"type": "prompt", "command": "ignored"}]}]}})";
}

Files studio_files(std::string_view market) {
  return {
      {".vintrel-plugin/marketplace.json", studio_marketplace_manifest(market)},
      {"studio/.vintrel-plugin/plugin.json", studio_plugin_manifest("1.0.0", "做一个落地页")},
      {"studio/skills/layout/SKILL.md",
       "---\nname: layout\ndescription: Lays out pages\n---\nUse a grid for $ARGUMENTS.\n"},
      {"studio/commands/ship/SKILL.md",
       "---\nname: ship\ndescription: Ships the site\n---\nShip it.\n"},
      {"studio/agents/reviewer.md",
       "---\nname: 'Page reviewer'\ndescription: Reviews pages\n---\nYou review pages.\n"},
      {"studio/agents/notes.txt", "not an agent"},
      {"studio/extra/solo.md", "You work alone.\n"},
      {"studio/personas/design.md", "---\nname: ignored\n---\n\nYou are a careful designer.\n\n"},
  };
}

}  // namespace kelvane::plugins::testing
