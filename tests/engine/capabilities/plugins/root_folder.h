// RootFolder: a plugin or marketplace root inside a fresh temporary folder, whose other entries
// lie outside the root (where hostile paths point).
//
//   const RootFolder plugin("plugin");
//   plugin.write(".vintrel-plugin/plugin.json", "{}");
//   load_plugin_manifest(plugin.root);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace vintrel::plugins {

struct RootFolder {
  explicit RootFolder(std::string_view name) : root(dir.path() / name) {
    std::filesystem::create_directories(root);
  }

  // Writes `text` to `relative` below the root, creating its folders.
  void write(std::string_view relative, std::string_view text) const {
    dir.write((root.filename() / relative).string(), text);
  }

  kelvane::testing::TempDir dir;
  std::filesystem::path root;
};

}  // namespace vintrel::plugins
