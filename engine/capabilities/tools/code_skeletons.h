// CodeSkeletons: the outlines read_file shows for large source files, made by code intelligence
// (the file's imports and one line per symbol with the offset and limit that read it).
//
//   auto tool = std::make_shared<ReadFileTool>(vision, fs, std::make_shared<CodeSkeletons>());
#pragma once

#include "engine/capabilities/tools/skeleton_source.h"

namespace vintrel::tools {

class CodeSkeletons final : public SkeletonSource {
 public:
  // The outline of `text` in the language `path` names; nothing for a file of no known language
  // or without symbols.
  std::optional<std::string> skeleton(const std::filesystem::path& path, std::string_view text,
                                      std::string_view display_path) const override;
};

}  // namespace vintrel::tools
