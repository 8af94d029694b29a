// Where the engine keeps its own files, and which files of the embedding application its tools
// must treat as credentials.
//
//   ProductDirs dirs(engine_home, ".vintrel");
//   auto project_skills = project_root / dirs.project_dir_name / "skills";
//   dirs.protected_files.push_back({app_dir, {"providers.json*"}});
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::capabilities {

// Credential files of the application that embeds the engine, in a folder of its own: every
// tool's sensitive-path checks treat them as the engine's own credential files.
struct ProtectedFiles {
  std::filesystem::path dir;
  // fnmatch patterns for the first name below `dir`, ASCII case ignored: a match protects that
  // file, or that folder and everything in it.
  std::vector<std::string> names;

  friend bool operator==(const ProtectedFiles&, const ProtectedFiles&) = default;
};

struct ProductDirs {
  // `home` as the caller chose it; both names are copies of `dir_name`.
  ProductDirs(std::filesystem::path home, std::string_view dir_name)
      : home(std::move(home)), project_dir_name(dir_name), home_dir_name(dir_name) {}

  std::filesystem::path home;
  // The engine's dot-directory inside a project, joined to a project root.
  std::string project_dir_name;
  // The same name, kept for the sensitive-path rules of the editing tools.
  std::string home_dir_name;
  // The embedding application's credential files; none for the engine alone.
  std::vector<ProtectedFiles> protected_files;

  friend bool operator==(const ProductDirs&, const ProductDirs&) = default;
};

}  // namespace vintrel::capabilities
