// The house's layers. ARCHITECTURE.md lists every folder of engine/ and app/ in a `layers` block,
// the highest layer first; a source file may include the headers of its own folder and of folders
// in lower layers, never of a peer in its own layer or of a layer above. A new include that points
// up, or a folder the map does not name, fails here.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kSourceRoots[] = {"engine", "app"};

struct LayerMap {
  std::map<std::string, std::size_t> layer_of;  // folder -> layer, 0 the highest
  std::vector<std::string> problems;
};

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the ```layers block: one layer a line, folders separated by blanks, `#` starts a comment.
LayerMap read_layers(const stdfs::path& map_file) {
  LayerMap map;
  std::istringstream lines(read_file(map_file));
  std::string line;
  bool inside = false;
  std::size_t layer = 0;
  while (std::getline(lines, line)) {
    if (!inside) {
      inside = line == "```layers";
      continue;
    }
    if (line.rfind("```", 0) == 0) break;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string folder;
    bool any = false;
    while (words >> folder) {
      any = true;
      if (!map.layer_of.emplace(folder, layer).second)
        map.problems.push_back(folder + " is listed twice");
    }
    if (any) ++layer;
  }
  if (map.layer_of.empty()) map.problems.push_back("no ```layers block in " + map_file.string());
  return map;
}

bool is_source(const stdfs::path& path) {
  const auto ext = path.extension();
  return ext == ".h" || ext == ".cpp";
}

// Every include of a project header, as (line number, included folder).
std::vector<std::pair<int, std::string>> project_includes(const stdfs::path& file) {
  std::vector<std::pair<int, std::string>> includes;
  std::istringstream lines(read_file(file));
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 10, "#include \"") != 0) continue;
    const auto open = start + 10;
    const auto close = line.find('"', open);
    if (close == std::string::npos) continue;
    const std::string header = line.substr(open, close - open);
    const bool ours = std::any_of(std::begin(kSourceRoots), std::end(kSourceRoots),
                                  [&](std::string_view root) {
                                    return header.rfind(std::string(root) + "/", 0) == 0;
                                  });
    if (ours) includes.emplace_back(number, stdfs::path(header).parent_path().generic_string());
  }
  return includes;
}

// Everything the map gets wrong about the tree under `root`.
std::vector<std::string> layer_problems(const stdfs::path& root) {
  LayerMap map = read_layers(root / "ARCHITECTURE.md");
  std::vector<std::string> problems = std::move(map.problems);
  std::set<std::string> folders;
  for (std::string_view top : kSourceRoots) {
    if (!stdfs::exists(root / top)) continue;
    for (const auto& entry : stdfs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      folders.insert(stdfs::relative(entry.path().parent_path(), root).generic_string());
    }
  }
  for (const auto& [folder, layer] : map.layer_of) {
    if (!folders.contains(folder)) problems.push_back(folder + " is listed but has no sources");
  }
  for (const std::string& folder : folders) {
    if (!map.layer_of.contains(folder)) {
      problems.push_back(folder + " is not in the layer list");
      continue;
    }
    const std::size_t own = map.layer_of.at(folder);
    for (const auto& entry : stdfs::directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      const std::string file = stdfs::relative(entry.path(), root).generic_string();
      for (const auto& [line, included] : project_includes(entry.path())) {
        if (included == folder) continue;
        const auto found = map.layer_of.find(included);
        if (found == map.layer_of.end()) {
          problems.push_back(file + ":" + std::to_string(line) + " includes " + included +
                             ", which is not in the layer list");
        } else if (found->second <= own) {
          problems.push_back(file + ":" + std::to_string(line) + " includes " + included +
                             (found->second == own ? ", a peer in its own layer"
                                                   : ", a folder of a higher layer"));
        }
      }
    }
  }
  return problems;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "  " + line + "\n";
  return text;
}

TEST(LayersTest, EveryFolderIsMappedAndEveryIncludePointsDown) {
  const std::vector<std::string> problems = layer_problems(kelvane::test_paths::kSourceRoot);
  EXPECT_TRUE(problems.empty()) << "the layer list of ARCHITECTURE.md disagrees with the tree:\n"
                                << joined(problems);
}

// The check itself on a small tree: it must see each kind of fault, or the real run proves nothing.
TEST(LayersTest, TheCheckReportsUpwardAndPeerIncludesAndUnmappedFolders) {
  kelvane::testing::TempDir dir;
  const stdfs::path root = dir.path();
  dir.write("ARCHITECTURE.md",
        "text\n```layers\napp/top   # the highest\napp/mid app/peer\nengine/low\n"
        "engine/gone\n```\n");
  dir.write("engine/low/low.h", "#pragma once\n");
  dir.write("app/mid/mid.h", "#include \"engine/low/low.h\"\n#include \"app/peer/peer.h\"\n");
  dir.write("app/peer/peer.h", "#pragma once\n");
  dir.write("app/top/top.cpp", "#include \"app/mid/mid.h\"\n#include \"app/top/top.h\"\n");
  dir.write("app/top/top.h", "#pragma once\n");
  dir.write("engine/low/low.cpp", "  #include \"app/top/top.h\"\n");
  dir.write("app/stray/stray.cpp", "#include \"engine/low/low.h\"\n");

  std::vector<std::string> problems = layer_problems(root);
  std::sort(problems.begin(), problems.end());
  const std::vector<std::string> expected = {
      "app/mid/mid.h:2 includes app/peer, a peer in its own layer",
      "app/stray is not in the layer list",
      "engine/gone is listed but has no sources",
      "engine/low/low.cpp:1 includes app/top, a folder of a higher layer",
  };
  EXPECT_EQ(problems, expected);
}

}  // namespace
