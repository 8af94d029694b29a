// Where the engine keeps its own files.
//
//   ProductDirs dirs(engine_home, ".vintrel");
//   auto project_skills = project_root / dirs.project_dir_name / "skills";
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vintrel::capabilities {

struct ProductDirs {
  // `home` as the caller chose it; both names are copies of `dir_name`.
  ProductDirs(std::filesystem::path home, std::string_view dir_name)
      : home(std::move(home)), project_dir_name(dir_name), home_dir_name(dir_name) {}

  std::filesystem::path home;
  // The engine's dot-directory inside a project, joined to a project root.
  std::string project_dir_name;
  // The same name, kept for the sensitive-path rules of the editing tools.
  std::string home_dir_name;

  friend bool operator==(const ProductDirs&, const ProductDirs&) = default;
};

}  // namespace vintrel::capabilities
