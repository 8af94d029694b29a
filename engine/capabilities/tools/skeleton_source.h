// Where read_file gets the outline it shows instead of the lines of a large source file.
//
// Code intelligence supplies the real outline (the file's imports and one line per symbol with the
// offset and limit to read it) through CodeSkeletons (code_skeletons.h); this base outlines
// nothing, so read_file given it shows the file's lines.
//
//   auto tool = std::make_shared<ReadFileTool>(vision, fs, std::make_shared<CodeSkeletons>());
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::tools {

class SkeletonSource {
 public:
  virtual ~SkeletonSource() = default;

  // An outline of the source file at `path` whose text is `text`, naming the file as
  // `display_path` (the path as the model wrote it, so it can reuse it in later calls); nothing
  // when the file cannot be outlined. Never fails. Default: nothing.
  virtual std::optional<std::string> skeleton(const std::filesystem::path& path,
                                              std::string_view text,
                                              std::string_view display_path) const {
    (void)path;
    (void)text;
    (void)display_path;
    return std::nullopt;
  }
};

}  // namespace vintrel::tools
